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
  const label = progress ? updatePhaseLabel(progress.phase) : "Connecting…";
  const amounts = determinate ? `${formatBytes(progress.downloaded)} of ${formatBytes(progress.total)}` : null;
  return (
    <div className="progress update-progress">
      <div
        className="progress-track"
        role="progressbar"
        aria-label={label}
        aria-valuemin={determinate ? 0 : undefined}
        aria-valuemax={determinate ? 100 : undefined}
        aria-valuenow={determinate ? Math.round(share) : undefined}
        aria-valuetext={amounts ?? undefined}
      >
        {determinate ? (
          <div className="progress-fill" style={{ width: `${share}%` }} />
        ) : (
          <div className="progress-fill indeterminate" />
        )}
      </div>
      <div className="progress-labels">
        <span>{label}</span>
        {amounts && <span>{amounts}</span>}
      </div>
    </div>
  );
}
