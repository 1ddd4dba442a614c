import { formatBytes } from "../format.js";

/**
 * A progress track with its label row. The fill shows the share of `total` that is `downloaded`;
 * without a share (no total yet, or a phase that cannot count) it slides to say "working".
 */
export default function ProgressBar({ label, downloaded, total, bytesPerSecond = 0, indeterminate, muted, detail }) {
  const counted = !indeterminate && total !== undefined && total !== null && total !== 0;
  const share = counted ? Math.min(100, (downloaded / total) * 100) : null;
  const fillClass = muted ? "progress-fill muted" : "progress-fill";
  // An empty detail leaves the right of the label row blank.
  const right = detail ?? amounts(downloaded, total, bytesPerSecond);
  return (
    <div className="progress">
      <div
        className="progress-track"
        role="progressbar"
        aria-label={label}
        aria-valuemin={share === null ? undefined : 0}
        aria-valuemax={share === null ? undefined : 100}
        aria-valuenow={share === null ? undefined : Math.round(share)}
      >
        {/* Two different elements, so that a bar that starts counting does not first shrink from
            the sliding fill's width. */}
        {share === null ? (
          <div key="sliding" className={`${fillClass} indeterminate`} />
        ) : (
          <div key="share" className={fillClass} style={{ width: `${share}%` }} />
        )}
      </div>
      <div className="progress-labels">
        <span>{label}</span>
        {right !== "" && <span>{right}</span>}
      </div>
    </div>
  );
}

function amounts(downloaded, total, bytesPerSecond) {
  let text = formatBytes(downloaded);
  if (total !== undefined && total !== null && total !== 0) text += ` of ${formatBytes(total)}`;
  if (bytesPerSecond > 0) text += ` · ${formatBytes(bytesPerSecond)}/s`;
  return text;
}
