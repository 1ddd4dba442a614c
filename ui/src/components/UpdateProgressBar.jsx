import ProgressBar from "./ProgressBar.jsx";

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
  return (
    <div className="update-progress">
      <ProgressBar
        label={progress ? updatePhaseLabel(progress.phase) : "Connecting…"}
        downloaded={progress?.downloaded ?? 0}
        total={progress?.total}
        indeterminate={!determinate}
        detail={determinate ? undefined : ""}
      />
    </div>
  );
}
