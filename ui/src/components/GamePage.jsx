import { useLayoutEffect, useRef, useState } from "react";
import { uiCommands } from "../commands.js";
import { formatBytes } from "../format.js";
import { ageRatingLabel, platformName, statusLabel } from "../gameState.js";
import { useClicksOnceStill } from "../onScreen.js";
import { SERVICE_HOST } from "../service.js";
import { useToastObstacle } from "../toastPlacement.js";
import ActionControl from "./ActionControl.jsx";
import Artwork from "./Artwork.jsx";
import Icon from "./Icon.jsx";
import InfoList from "./InfoList.jsx";

const ignore = () => {};

// How long the confirmed Uninstall takes no click after its box appears or moves on the screen.
export const CONFIRM_SETTLE_MS = 500;

/** One game: its hero with the main action, its description, its details and its file actions. */
export default function GamePage({ game, library, onBack }) {
  const state = library.stateOf(game);
  const installed = library.installedOf(game);
  const onDisk = state.kind === "ready" || state.kind === "update";
  const [confirming, setConfirming] = useState(false);

  return (
    <div className="page game-page">
      <div className="game-hero">
        <Artwork url={game.hero_url || game.cover_url} className="game-hero-art" />
        <div className="game-hero-shade" />
        <button type="button" className="back-button" onClick={onBack}>
          <Icon name="back" />
          Library
        </button>
        <div className="game-hero-text">
          <div className="eyebrow">{statusLabel(state)}</div>
          <h1 className="hero-title">{game.name}</h1>
          {game.tagline && <p className="hero-tagline">{game.tagline}</p>}
          <div className="hero-actions">
            <ActionControl game={game} library={library} />
          </div>
        </div>
      </div>
      <div className="game-body">
        <section className="game-about">
          <h2>About</h2>
          <p className="muted description">{game.description || "More details are coming soon."}</p>
          {game.page_url && (
            <button
              type="button"
              className="button ghost"
              onClick={() => uiCommands.openWebsite(game.page_url).catch(ignore)}
            >
              View on {SERVICE_HOST}
              <Icon name="external" size={15} />
            </button>
          )}
        </section>
        <aside className="game-side">
          <div className="panel">
            <DetailRows game={game} installed={installed} />
          </div>
          {installed && (onDisk || state.kind === "installing") && (
            <FileActions
              game={game}
              library={library}
              busy={!onDisk}
              confirming={confirming}
              setConfirming={setConfirming}
            />
          )}
        </aside>
      </div>
    </div>
  );
}

function DetailRows({ game, installed }) {
  const platforms = Array.isArray(game.platforms) && game.platforms.length > 0
    ? game.platforms.map(platformName).join(" · ")
    : "—";
  const rows = [
    ["Latest version", game.build?.version ?? "—"],
    ["Installed version", installed?.version ?? "—"],
    ["Download size", formatBytes(game.build?.size)],
    ["Age rating", ageRatingLabel(game.age_rating)],
    ["Available on", platforms],
  ];
  if (installed) rows.push(["Size on disk", formatBytes(installed.size_on_disk)]);
  return <InfoList rows={rows} />;
}

// While a job of the game runs (a verification, an update) its file actions are hidden but keep
// their place, so the page keeps its height and the reader keeps the scroll position.
function FileActions({ game, library, busy, confirming, setConfirming }) {
  const [uninstalling, setUninstalling] = useState(false);
  const uninstall = async () => {
    setUninstalling(true);
    await library.uninstall(game);
    setUninstalling(false);
    setConfirming(false);
  };
  return (
    <div className={busy ? "file-actions concealed" : "file-actions"} inert={busy}>
      <button type="button" className="button secondary wide" onClick={() => uiCommands.gameOpenFolder(game.slug).catch(ignore)}>
        <Icon name="folder" />
        Show game files
      </button>
      <button type="button" className="button secondary wide" disabled={busy} onClick={() => library.verify(game)}>
        <Icon name="shield" />
        Verify files
      </button>
      {confirming ? (
        <UninstallConfirmation
          name={game.name}
          running={uninstalling}
          concealed={busy}
          onUninstall={uninstall}
          onKeep={() => setConfirming(false)}
        />
      ) : (
        <button type="button" className="button ghost danger-text wide" onClick={() => setConfirming(true)}>
          <Icon name="trash" />
          Uninstall
        </button>
      )}
    </div>
  );
}

// Opens in the place of the button that opened it, with the keyboard on the harmless choice. Its
// own Uninstall takes no click until the box has stood still for a moment, and the toast keeps
// clear of it.
function UninstallConfirmation({ name, running, concealed, onUninstall, onKeep }) {
  const box = useRef(null);
  const confirm = useRef(null);
  const keep = useRef(null);
  const focusKeep = () => keep.current.focus({ preventScroll: true });
  useLayoutEffect(() => {
    revealBelow(box.current, confirm.current);
    focusKeep();
  }, []);
  // The box's place, not the button's: the button shrinks a little as it is pressed.
  const counts = useClicksOnceStill(box, CONFIRM_SETTLE_MS, !concealed);
  useToastObstacle(box, !concealed);
  // A press or click that does not count must not hand the keyboard to Uninstall either: Return or
  // Space a moment later would confirm through it, with no focus ring to show where it went. A
  // refused press leaves the focus where it was (a pressed button would take it), and a refused
  // pointer click (a keyboard's click has no click count) brings it back to Keep; a keyboard user
  // who moved to Uninstall on purpose stays there.
  const refusePress = (event) => {
    if (!counts(event)) event.preventDefault();
  };
  const confirmClick = (event) => {
    if (counts(event)) onUninstall();
    else if (event.detail > 0) focusKeep();
  };
  return (
    <div className="uninstall-confirm" ref={box}>
      <span>Uninstall {name}?</span>
      <div className="button-row">
        <button
          type="button"
          className="button danger"
          disabled={running}
          onMouseDown={refusePress}
          onClick={confirmClick}
          ref={confirm}
        >
          Uninstall
        </button>
        <button type="button" className="button ghost" disabled={running} onClick={onKeep} ref={keep}>
          Keep
        </button>
      </div>
    </div>
  );
}

// Scrolls the column just far enough to show `box` whole when it runs past the column's lower edge,
// but never so far that `button` rises over the control above the box: the box has just taken the
// place of the button that opened it, and a click meant for that control must not find a button of
// the box where it was. When the opener stood at the window's edge, that can leave the foot of the
// box out of sight. A box cut off at the top (under the title strip) comes down whole.
function revealBelow(box, button) {
  const column = scrollingAncestor(box);
  if (column === null) return;
  const view = column.getBoundingClientRect();
  // The title strip lies over the column's top.
  const top = view.top + (parseFloat(getComputedStyle(column).getPropertyValue("--titlebar")) || 0);
  const bottom = view.top + column.clientHeight;
  const placed = box.getBoundingClientRect();
  if (placed.top < top) {
    column.scrollTop -= top - placed.top;
  } else if (placed.bottom > bottom) {
    const above = box.previousElementSibling?.getBoundingClientRect().bottom ?? placed.top;
    column.scrollTop += Math.min(placed.bottom - bottom, button.getBoundingClientRect().top - above);
  }
}

function scrollingAncestor(element) {
  for (let node = element.parentElement; node !== null; node = node.parentElement) {
    const { overflowY } = getComputedStyle(node);
    if (overflowY === "auto" || overflowY === "scroll") return node;
  }
  return null;
}
