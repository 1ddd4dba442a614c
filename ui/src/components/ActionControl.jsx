import { formatBytes } from "../format.js";
import { phaseLabel, statusLabel } from "../gameState.js";
import Icon from "./Icon.jsx";
import ProgressBar from "./ProgressBar.jsx";

// Pausing and resuming may be refused (the job has just ended); the page shows the next state
// either way.
const quietly = (promise) => Promise.resolve(promise).catch(() => {});

function IconButton({ icon, tooltip, accent, onClick }) {
  return (
    <button
      type="button"
      className={accent ? "icon-button accent" : "icon-button"}
      title={tooltip}
      aria-label={tooltip}
      onClick={onClick}
    >
      <Icon name={icon} />
    </button>
  );
}

/** The main action of a game in whatever state it is: a button, or a panel with its progress. */
export default function ActionControl({ game, library }) {
  const state = library.stateOf(game);
  const cancelButton = (
    <IconButton icon="close" tooltip="Cancel download" onClick={() => library.cancel(game)} />
  );
  const resumeButton = (
    <IconButton icon="download" tooltip="Resume download" accent onClick={() => quietly(library.resume(game))} />
  );

  switch (state.kind) {
    case "ready":
      return (
        <button type="button" className="button large primary" onClick={() => library.launch(game)}>
          <Icon name="play" />
          Play
        </button>
      );
    case "update":
      return (
        <button type="button" className="button large primary" onClick={() => library.install(game)}>
          <Icon name="retry" />
          Update to {game.build.version}
        </button>
      );
    case "not_installed":
      return (
        <button type="button" className="button large primary" onClick={() => library.install(game)}>
          <Icon name="download" />
          Install
          {game.build.size ? <span className="button-note">{formatBytes(game.build.size)}</span> : null}
        </button>
      );
    case "unavailable":
      return (
        <button type="button" className="button large secondary" disabled>
          Not available on this computer yet
        </button>
      );
    case "paused":
      return (
        <div className="install-panel">
          <ProgressBar
            label={statusLabel(state)}
            downloaded={state.pending.downloaded}
            total={state.pending.total}
            muted
          />
          {resumeButton}
          {cancelButton}
        </div>
      );
    default:
      return <InstallingPanel game={game} library={library} progress={state.progress} resumeButton={resumeButton} cancelButton={cancelButton} />;
  }
}

function InstallingPanel({ game, library, progress, resumeButton, cancelButton }) {
  const phase = progress?.phase;
  if (phase === "waiting_for_game") {
    return (
      <div className="install-panel">
        <ProgressBar label="Update ready" downloaded={1} total={1} detail={`Close ${game.name} to install it`} />
        {cancelButton}
      </div>
    );
  }
  const finishing = phase === "verifying" || phase === "installing";
  const counted = progress?.total !== undefined && progress?.total !== null && progress?.total !== 0;
  let detail;
  if (finishing) detail = "Almost done";
  else if (phase === "checking") {
    detail = counted
      ? `${formatBytes(progress.downloaded)} of ${formatBytes(progress.total)} read`
      : "Comparing with the latest version";
  }
  return (
    <div className="install-panel">
      <ProgressBar
        label={progress ? phaseLabel(phase) : "Connecting…"}
        downloaded={progress?.downloaded ?? 0}
        total={progress?.total ?? undefined}
        bytesPerSecond={progress?.bytes_per_second}
        indeterminate={!progress || finishing || (phase === "checking" && !counted)}
        muted={phase === "paused"}
        detail={detail}
      />
      {phase === "paused" && resumeButton}
      {phase === "downloading" && (
        <IconButton icon="pause" tooltip="Pause download" onClick={() => quietly(library.pause(game))} />
      )}
      {!finishing && cancelButton}
    </div>
  );
}
