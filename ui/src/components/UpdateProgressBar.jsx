import { formatBytes } from "../format.js";

const PHASE_LABELS = {
  downloading: "Downloading",
  verifying: "Checking the download",
  installing: "Installing",
  restarting: "Restarting Pellaro",
};

/** The label of a launcher update's phase. */
export function updatePhaseLabel(phase) {
  return PHASE_LABELS[phase] ?? "";
}

/** The launcher update's progress; a sliding bar until there are bytes to count. */
export default function UpdateProgressBar({ progress }) {
  const determinate = progress?.phase === "downloading" && progress.total > 0;
  const share = determinate ? Math.min(100, (progress.downloaded / progress.total) * 100) : 0;
  return (
    <div className="progress update-progress">
      <div className="progress-track">
        {determinate ? (
          <div className="progress-fill" style={{ width: `${share}%` }} />
        ) : (
          <div className="progress-fill indeterminate" />
        )}
      </div>
      <div className="progress-labels">
        <span>{progress ? updatePhaseLabel(progress.phase) : "Connecting…"}</span>
        {determinate && (
          <span>
            {formatBytes(progress.downloaded)} of {formatBytes(progress.total)}
          </span>
        )}
      </div>
    </div>
  );
}
