// The signed-in interface's model of the game library: the catalogue, the installed records, the
// unfinished downloads and the progress of the jobs this interface started. It keeps them fresh,
// starts updates and interrupted downloads by itself, carries out the user's actions on a game
// and turns their outcomes into toasts.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorCode, errorMessage, uiCommands } from "./commands.js";
import { useNativeEvent } from "./nativeEvents.js";
import { stateOf as reduceState } from "./gameState.js";

// How long the catalogue may go without a refresh while no session check answers (for example
// while the service cannot be reached).
export const LIBRARY_REFRESH_INTERVAL_MS = 900000;

const SESSION_ENDING_CODES = new Set(["session_expired", "signed_out"]);

const without = (records, slug) => {
  if (!Object.hasOwn(records, slug)) return records;
  const { [slug]: _, ...rest } = records;
  return rest;
};

// An answer that maps slugs to records; anything else counts as no records.
const asRecords = (answer) => (answer && typeof answer === "object" ? answer : {});
const recordsOrNothing = (promise) => promise.then(asRecords, () => ({}));

/**
 * The library of the signed-in layout. `onSessionEnded` ends the session (the native sign-out,
 * then the sign-in screen); `showToast` shows a text in the layout's toast. Each new `session`
 * record (a profile from an answered session check) refreshes at once and restarts the refresh
 * timer.
 */
export function useLibrary({ onSessionEnded, showToast, session }) {
  const [games, setGames] = useState([]);
  const [installed, setInstalled] = useState({});
  const [pending, setPending] = useState({});
  const [progress, setProgressState] = useState({});
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState(null);

  // The progress entries are also read outside rendering (by the auto-update rule and the
  // progress events), so they live in a ref that every change goes through.
  const progressRef = useRef({});
  const setProgress = useCallback((change) => {
    progressRef.current = change(progressRef.current);
    setProgressState(progressRef.current);
  }, []);
  // Slugs whose install a refresh started and which has not ended yet.
  const autoStarted = useRef(new Set());
  // Counts the actions of this library that have ended. Each may have changed the installed
  // and pending records, so a refresh that read them before an action ended reads them again.
  const actionsEnded = useRef(0);
  const callbacks = useRef({ onSessionEnded, showToast });
  callbacks.current = { onSessionEnded, showToast };
  // Whether the signed-in layout that owns this library is still shown. An answer that arrives
  // after it went (signed out, or the session ended) belongs to a session that is over: it may
  // start no command, and it must not end the session that may have begun since.
  const live = useRef(false);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const toast = useCallback((text) => callbacks.current.showToast(text), []);

  // What a failed action shows: nothing for a cancelled job, the sign-in screen for an ended
  // session, and the native message for anything else.
  const react = useCallback((failure) => {
    if (!live.current) return;
    const code = errorCode(failure);
    if (SESSION_ENDING_CODES.has(code)) callbacks.current.onSessionEnded();
    else if (code !== "cancelled") callbacks.current.showToast(errorMessage(failure));
  }, []);

  const install = useCallback(async (game) => {
    const { slug } = game;
    setProgress((entries) => ({ ...entries, [slug]: null }));
    setPending((records) => without(records, slug));
    try {
      const record = await uiCommands.gameInstall(slug);
      setInstalled((records) => ({ ...records, [slug]: record }));
      toast(`${game.name} is ready to play.`);
    } catch (failure) {
      react(failure);
    }
    actionsEnded.current += 1;
    setProgress((entries) => without(entries, slug));
    if (!live.current) return;
    // A failed or cancelled download may have left its partial archive behind.
    await uiCommands.downloadsPending().then(
      (answer) => setPending(asRecords(answer)),
      () => {},
    );
  }, [react, setProgress, toast]);

  // Starts the updates and the interrupted downloads of a fresh list. A paused download always
  // holds its game back, and a game with a job of this interface running is left to that job.
  const autoUpdate = useCallback((list, installedNow, pendingNow) => {
    for (const game of list) {
      const { slug, build } = game;
      if (!build || autoStarted.current.has(slug) || Object.hasOwn(progressRef.current, slug)) continue;
      const record = installedNow[slug];
      const download = pendingNow[slug];
      const isUpdate = record !== undefined && record !== null && record.version !== build.version;
      const resumable = download !== undefined && download !== null && download.paused === false;
      if (!(isUpdate || resumable) || download?.paused === true) continue;
      autoStarted.current.add(slug);
      if (isUpdate) toast(`Updating ${game.name} to ${build.version}…`);
      install(game).finally(() => autoStarted.current.delete(slug));
    }
  }, [install, toast]);

  const refresh = useCallback(async () => {
    setLoading(true);
    let installedNow;
    let pendingNow;
    let readAfter;
    // The records as they stand after every action that has ended: an update that ends while
    // they are read, or while the list is awaited, must not be started again from the records
    // it replaced. False when the layout went meanwhile: the refresh then ends where it stands.
    const readRecords = async () => {
      while (readAfter !== actionsEnded.current) {
        readAfter = actionsEnded.current;
        [installedNow, pendingNow] = await Promise.all([
          recordsOrNothing(uiCommands.gamesInstalled()),
          recordsOrNothing(uiCommands.downloadsPending()),
        ]);
        if (!live.current) return false;
      }
      setInstalled(installedNow);
      setPending(pendingNow);
      return true;
    };
    if (!(await readRecords())) return;
    try {
      const list = await uiCommands.gamesList();
      if (!live.current || !(await readRecords())) return;
      const fresh = Array.isArray(list) ? list : [];
      setGames(fresh);
      setError(null);
      autoUpdate(fresh, installedNow, pendingNow);
    } catch (failure) {
      if (!live.current) return;
      const code = errorCode(failure);
      if (SESSION_ENDING_CODES.has(code)) callbacks.current.onSessionEnded();
      else setError({ code, message: errorMessage(failure) });
    }
    setLoading(false);
  }, [autoUpdate]);

  // A new session record refreshes at once; the timer counts from the latest of these.
  const refreshedFor = useRef(undefined);
  useEffect(() => {
    if (refreshedFor.current !== session) {
      refreshedFor.current = session;
      refresh();
    }
    const timer = setInterval(refresh, LIBRARY_REFRESH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [session, refresh]);

  // Progress events move only the entries that an action of this library created, so an event
  // of a job started elsewhere, or one that arrives after its job ended here, changes nothing.
  useNativeEvent(uiCommands.onProgress, (event) => {
    if (!event || !Object.hasOwn(progressRef.current, event.slug)) return;
    setProgress((entries) => (Object.hasOwn(entries, event.slug) ? { ...entries, [event.slug]: event } : entries));
  });

  const pause = useCallback((game) => uiCommands.gamePause(game.slug), []);

  const resume = useCallback((game) => {
    // A job still running (paused) continues; otherwise a new install picks up the download.
    if (Object.hasOwn(progressRef.current, game.slug)) return uiCommands.gameResume(game.slug);
    return install(game);
  }, [install]);

  const cancel = useCallback(async (game) => {
    await uiCommands.gameCancel(game.slug).catch(() => {});
    actionsEnded.current += 1;
    setPending((records) => without(records, game.slug));
  }, []);

  const verify = useCallback(async (game) => {
    const { slug } = game;
    setProgress((entries) => ({ ...entries, [slug]: null }));
    try {
      const { checked, repaired } = await uiCommands.gameVerify(slug);
      toast(
        repaired === 0
          ? `All ${checked} files of ${game.name} are OK.`
          : `${game.name}: ${repaired} of ${checked} files were repaired.`,
      );
      if (live.current) setInstalled(asRecords(await uiCommands.gamesInstalled()));
    } catch (failure) {
      react(failure);
    }
    actionsEnded.current += 1;
    setProgress((entries) => without(entries, slug));
  }, [react, setProgress, toast]);

  const launch = useCallback(async (game) => {
    try {
      await uiCommands.gameLaunch(game.slug);
    } catch (failure) {
      react(failure);
    }
  }, [react]);

  const uninstall = useCallback(async (game) => {
    try {
      await uiCommands.gameUninstall(game.slug);
      setInstalled((records) => without(records, game.slug));
      toast(`${game.name} was uninstalled.`);
    } catch (failure) {
      react(failure);
    }
    actionsEnded.current += 1;
  }, [react, toast]);

  const records = { progress, pending, installed };
  return {
    games,
    loading,
    error,
    refresh,
    install,
    pause,
    resume,
    cancel,
    verify,
    launch,
    uninstall,
    stateOf: (game) => reduceState(game, records),
    installedOf: (game) => installed[game.slug] ?? null,
    activeDownloads: Object.keys(progress).length,
  };
}
