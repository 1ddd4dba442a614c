import { useEffect, useRef, useState } from "react";
import { errorCode, errorMessage, uiCommands } from "../commands.js";
import { formatCountdown } from "../format.js";
import { SERVICE_HOST } from "../service.js";
import BrandMark from "./BrandMark.jsx";
import Icon from "./Icon.jsx";
import TitleStrip from "./TitleStrip.jsx";

export const POLL_INTERVAL_MS = 2000;
const COUNTDOWN_TICK_MS = 1000;
const COPY_FEEDBACK_MS = 1600;
export const EXPIRED_MESSAGE = "Your sign-in code expired. Please start again.";

const IDLE = { name: "idle" };
const ignore = () => {};

/**
 * Signs in with a device link: asks the native side for a code, opens the service's link page
 * in the browser, shows the code with a countdown and polls until the service approves the link.
 *
 * Every step that ends or replaces a wait raises the generation; an answer that belongs to an
 * older generation changes nothing and schedules nothing.
 */
export default function SignInScreen({ onSignedIn }) {
  const [state, setState] = useState(IDLE);
  const [now, setNow] = useState(() => Date.now());
  const [copied, setCopied] = useState(false);
  const generation = useRef(0);
  const copyTimers = useRef(new Set());

  const waiting = state.name === "waiting";
  const remaining = waiting ? Math.max(0, Math.floor((state.deadline - now) / 1000)) : 0;
  const deviceToken = waiting ? state.link.device_token : null;

  function endWait(next) {
    generation.current += 1;
    setState(next);
  }

  async function start() {
    const mine = ++generation.current;
    setState({ name: "starting" });
    let link;
    try {
      link = await uiCommands.linkStart();
    } catch (failure) {
      if (generation.current === mine) setState({ name: "idle", error: errorMessage(failure) });
      return;
    }
    if (generation.current !== mine) return;
    const startedAt = Date.now();
    setNow(startedAt);
    const lifetime = Number.isFinite(link.expires_in) ? link.expires_in : 0;
    setState({ name: "waiting", link, deadline: startedAt + lifetime * 1000 });
    uiCommands.linkOpenBrowser(link.user_code).catch(ignore);
  }

  // One poll at a time: the next is set only when the previous one has been answered.
  const onSignedInRef = useRef(onSignedIn);
  onSignedInRef.current = onSignedIn;
  useEffect(() => {
    if (deviceToken === null) return undefined;
    const mine = generation.current;
    let active = true;
    const current = () => active && generation.current === mine;
    let timer = setTimeout(poll, POLL_INTERVAL_MS);

    function again() {
      timer = setTimeout(poll, POLL_INTERVAL_MS);
    }

    function poll() {
      timer = null;
      uiCommands.linkPoll(deviceToken).then(
        (answer) => {
          if (!current()) return;
          if (answer?.status === "approved") {
            generation.current += 1;
            onSignedInRef.current(answer.profile);
            return;
          }
          if (answer?.status === "legal_review") {
            setState((shown) => (shown.name === "waiting" ? { ...shown, notice: answer.message ?? "" } : shown));
          }
          again();
        },
        (failure) => {
          if (!current()) return;
          // Losing the connection for a while is ridden out; anything else ends the wait.
          if (errorCode(failure) === "network") again();
          else endWait({ name: "idle", error: errorMessage(failure) });
        },
      );
    }

    return () => {
      active = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [deviceToken]);

  useEffect(() => {
    if (!waiting) return undefined;
    const ticker = setInterval(() => setNow(Date.now()), COUNTDOWN_TICK_MS);
    return () => clearInterval(ticker);
  }, [waiting]);

  useEffect(() => {
    if (waiting && remaining === 0) endWait({ name: "idle", error: EXPIRED_MESSAGE });
  }, [waiting, remaining]);

  useEffect(() => {
    const timers = copyTimers.current;
    return () => timers.forEach(clearTimeout);
  }, []);

  function copyCode() {
    try {
      navigator.clipboard.writeText(state.link.user_code).catch(ignore);
    } catch {
      // No clipboard to write to: the mark still confirms the click.
    }
    setCopied(true);
    // Each click has its own timer; the earliest one clears the mark.
    const timer = setTimeout(() => {
      copyTimers.current.delete(timer);
      setCopied(false);
    }, COPY_FEEDBACK_MS);
    copyTimers.current.add(timer);
  }

  return (
    <div className="screen sign-in">
      <div className="sign-in-backdrop" aria-hidden="true">
        <div className="glow glow-amber" />
        <div className="glow glow-violet" />
        <div className="backdrop-grid" />
      </div>
      <TitleStrip />
      <div className="sign-in-centre">
        <div className="sign-in-card">
          <BrandMark size={56} />
          {waiting ? (
            <WaitingCard
              state={state}
              remaining={remaining}
              copied={copied}
              onCopy={copyCode}
              onOpenAgain={() => uiCommands.linkOpenBrowser(state.link.user_code).catch(ignore)}
              onCancel={() => endWait(IDLE)}
            />
          ) : (
            <StartCard state={state} onStart={start} />
          )}
          <p className="footnote">
            <Icon name="shield" size={15} />
            <span>Your password is only ever typed on {SERVICE_HOST}.</span>
          </p>
        </div>
      </div>
    </div>
  );
}

function StartCard({ state, onStart }) {
  const starting = state.name === "starting";
  return (
    <>
      <p className="eyebrow">Pellaro Launcher</p>
      <h1 className="sign-in-heading">Your games, one place.</h1>
      <p className="muted lead">Sign in with your Pellaro account to install, update and play Pellaro games.</p>
      {state.error !== undefined && (
        <div className="alert danger" role="alert">
          {state.error}
        </div>
      )}
      <button type="button" className="button large primary wide" onClick={onStart} disabled={starting}>
        {starting ? (
          <>
            <span className="spinner" aria-hidden="true" />
            Preparing…
          </>
        ) : (
          "Sign in with Pellaro"
        )}
      </button>
      <button
        type="button"
        className="button ghost wide"
        onClick={() => uiCommands.openWebsite("/signup").catch(ignore)}
      >
        Create an account
        <Icon name="external" size={15} />
      </button>
    </>
  );
}

function WaitingCard({ state, remaining, copied, onCopy, onOpenAgain, onCancel }) {
  const code = state.link.user_code;
  return (
    <>
      <p className="eyebrow">Link this computer</p>
      <h1 className="sign-in-heading">Confirm in your browser</h1>
      <p className="muted lead">
        We opened <strong>{SERVICE_HOST}/link</strong>. Check that this code matches, then choose{" "}
        <strong>Link Account</strong>.
      </p>
      <button type="button" className="code" title="Copy code" onClick={onCopy}>
        {Array.from(code).map((character, index) => (
          <span className="code-box" key={index}>
            {character}
          </span>
        ))}
        <Icon name={copied ? "check" : "copy"} className="code-icon" />
      </button>
      {state.notice !== undefined ? (
        <div className="alert warning" role="status">
          {state.notice}{" "}
          <button
            type="button"
            className="link-button"
            onClick={() => uiCommands.openWebsite("/legal-review").catch(ignore)}
          >
            Review now
          </button>
        </div>
      ) : (
        <p className="waiting-line">
          <span className="pulse-dot" aria-hidden="true" />
          Waiting for confirmation · expires in {formatCountdown(remaining)}
        </p>
      )}
      <div className="button-row">
        <button type="button" className="button secondary" onClick={onOpenAgain}>
          Open browser again
          <Icon name="external" size={15} />
        </button>
        <button type="button" className="button ghost" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </>
  );
}
