import { useEffect, useId, useRef, useState } from "react";
import { errorCode, errorMessage, uiCommands } from "../commands.js";
import { useNativeEvent } from "../nativeEvents.js";
import { SERVICE_HOST } from "../service.js";
import { useWindowFocus } from "../windowFocus.js";
import Icon from "./Icon.jsx";
import Splash from "./Splash.jsx";
import TitleStrip from "./TitleStrip.jsx";
import UpdateProgressBar from "./UpdateProgressBar.jsx";

const CHECKING = { name: "checking" };
const ALLOWED = { name: "allowed" };
const CONNECTION_ERROR = { name: "connection_error" };

/**
 * Lets nothing else appear until the service has said this launcher version may run, and runs
 * the self-update when it may not. Once the app has been let through, a later refusal is laid
 * over it so that the app beneath keeps its state.
 */
export default function VersionGate({ children }) {
  const [gate, setGate] = useState(CHECKING);
  const [allowedOnce, setAllowedOnce] = useState(false);
  const [progress, setProgress] = useState(null);
  const checkRunning = useRef(false);
  const installRunning = useRef(false);

  function startInstall(version) {
    if (installRunning.current) return;
    installRunning.current = true;
    setProgress(null);
    setGate({ name: "update", version, canUpdate: true, running: true, error: null, manual: false });
    // On success the launcher restarts; only a failure comes back here.
    uiCommands.updateInstall().catch((failure) => {
      installRunning.current = false;
      setGate({
        name: "update",
        version,
        canUpdate: true,
        running: false,
        error: errorMessage(failure),
        manual: errorCode(failure) === "manual_update",
      });
    });
  }

  async function check() {
    // A check never overlaps another, and none runs while the self-update does.
    if (checkRunning.current || installRunning.current) return;
    checkRunning.current = true;
    try {
      const status = await uiCommands.versionCheck();
      if (status.status === "allowed") {
        setGate(ALLOWED);
        setAllowedOnce(true);
      } else if (status.can_update === true) {
        startInstall(status.latest_version);
      } else {
        setGate({
          name: "update",
          version: status.latest_version,
          canUpdate: false,
          running: false,
          error: null,
          manual: true,
        });
      }
    } catch {
      setGate(CONNECTION_ERROR);
    } finally {
      checkRunning.current = false;
    }
  }

  useEffect(() => {
    check();
    // The first check, when the gate is first shown; later ones come with focus and Try again.
  }, []);
  useWindowFocus(check);
  useNativeEvent(uiCommands.onUpdateProgress, setProgress);

  if (gate.name === "checking") return <Splash />;
  const screen =
    gate.name === "allowed" ? null : (
      <GateScreen
        gate={gate}
        progress={progress}
        overlay={allowedOnce}
        onRetryCheck={check}
        onRetryInstall={() => startInstall(gate.version)}
      />
    );
  if (!allowedOnce) return screen ?? children;
  // The app stays mounted beneath the gate with all its state, but out of reach of the pointer,
  // the keyboard and assistive technology while the gate stands.
  return (
    <>
      <div className="gate-app" inert={screen !== null}>
        {children}
      </div>
      {screen}
    </>
  );
}

function GateScreen({ gate, progress, overlay, onRetryCheck, onRetryInstall }) {
  const headingId = useId();
  const dialog = useRef(null);

  // The keyboard moves into the gate when it appears; Tab then reaches only the gate's buttons.
  useEffect(() => {
    dialog.current.focus({ preventScroll: true });
  }, []);

  return (
    <div
      ref={dialog}
      className={overlay ? "screen gate gate-overlay" : "screen gate"}
      role="dialog"
      aria-modal="true"
      aria-labelledby={headingId}
      tabIndex={-1}
    >
      <TitleStrip />
      <div className="gate-centre">
        <div className="gate-card">
          {gate.name === "connection_error" ? (
            <OfflineCard headingId={headingId} onRetry={onRetryCheck} />
          ) : (
            <UpdateCard headingId={headingId} gate={gate} progress={progress} onRetry={onRetryInstall} />
          )}
        </div>
      </div>
    </div>
  );
}

function OfflineCard({ headingId, onRetry }) {
  return (
    <>
      <div className="icon-tile gate-tile">
        <Icon name="offline" size={30} />
      </div>
      <h1 id={headingId} className="gate-heading">You're offline</h1>
      <p className="muted">An Internet connection is required. Check your connection and try again.</p>
      <div className="button-row">
        <button type="button" className="button large primary" onClick={onRetry}>
          <Icon name="retry" />
          Try again
        </button>
      </div>
    </>
  );
}

function UpdateCard({ headingId, gate, progress, onRetry }) {
  const offerRetry = gate.canUpdate && !gate.manual;
  const openDownloads = () => uiCommands.openWebsite("/apps").catch(() => {});
  return (
    <>
      <div className="icon-tile gate-tile">
        <Icon name="download" size={30} />
      </div>
      <h1 id={headingId} className="gate-heading">{gate.running ? `Updating to ${gate.version}` : "Update required"}</h1>
      {gate.running ? (
        <UpdateProgressBar progress={progress} />
      ) : (
        <>
          <p className="muted">
            {gate.error ??
              `Pellaro ${gate.version} is available. Download it from ${SERVICE_HOST} to continue.`}
          </p>
          <div className="button-row">
            {offerRetry && (
              <button type="button" className="button large primary" onClick={onRetry}>
                <Icon name="retry" />
                Try again
              </button>
            )}
            <button
              type="button"
              className={offerRetry ? "button large secondary" : "button large primary"}
              onClick={openDownloads}
            >
              Download from {SERVICE_HOST}
              <Icon name="external" size={15} />
            </button>
          </div>
        </>
      )}
    </>
  );
}
