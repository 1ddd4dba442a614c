import { useEffect, useState } from "react";
import { errorMessage, uiCommands } from "../commands.js";
import { formatBytes } from "../format.js";

export const LIMIT_PRESETS_MBPS = [10, 25, 50, 100, 250];
// The limit the switch turns on when the field holds no usable number.
const DEFAULT_LIMIT_MBPS = 50;
const BYTES_PER_SECOND_PER_MBPS = 125000;

// The field shows the saved limit, and nothing while the limit is off.
const fieldText = (limit) => (limit > 0 ? String(limit) : "");

/**
 * The download speed limit: a switch, the presets and a field in megabits per second. The native
 * side stores and enforces the limit; the panel shows what it last answered, never what is only
 * being typed.
 */
export default function DownloadLimitPanel() {
  // null until the saved limit is known; 0 means no limit.
  const [limit, setLimit] = useState(null);
  const [text, setText] = useState("");
  const [error, setError] = useState(null);
  const on = limit > 0;

  useEffect(() => {
    uiCommands.settingsGet().then(
      (settings) => {
        setLimit(settings.download_limit_mbps);
        setText(fieldText(settings.download_limit_mbps));
      },
      () => setLimit(0),
    );
  }, []);

  function apply(mbps) {
    setError(null);
    uiCommands.settingsSetDownloadLimit(mbps).then(
      (settings) => {
        setLimit(settings.download_limit_mbps);
        setText(fieldText(settings.download_limit_mbps));
      },
      // A refused value leaves the saved limit in force; the field keeps what was typed.
      (failure) => setError(errorMessage(failure)),
    );
  }

  function commitField() {
    const typed = Math.round(Number(text));
    if (text.trim() === "" || !Number.isFinite(typed) || typed <= 0) setText(fieldText(limit));
    else if (typed !== limit) apply(typed);
  }

  function toggle() {
    if (on) {
      apply(0);
      return;
    }
    const typed = Math.round(Number(text));
    apply(typed === 0 || Number.isNaN(typed) ? DEFAULT_LIMIT_MBPS : typed);
  }

  return (
    <section className="panel limit-panel">
      <div className="setting-row">
        <div className="setting-text">
          <strong>Limit download speed</strong>
          <p className="muted">Keep some bandwidth for other apps while games download.</p>
        </div>
        <button
          type="button"
          role="switch"
          className={on ? "switch on" : "switch"}
          aria-checked={on}
          aria-label="Limit download speed"
          disabled={limit === null}
          onClick={toggle}
        >
          <span className="switch-knob" />
        </button>
      </div>
      {on && (
        <div className="limit-options">
          <div className="chips">
            {LIMIT_PRESETS_MBPS.map((preset) => (
              <button
                key={preset}
                type="button"
                className={preset === limit ? "chip active" : "chip"}
                aria-pressed={preset === limit}
                onClick={() => apply(preset)}
              >
                {preset} Mbps
              </button>
            ))}
          </div>
          <div className="limit-entry">
            <input
              className="limit-field"
              type="number"
              min={1}
              max={10000}
              inputMode="numeric"
              aria-label="Download limit in megabits per second"
              value={text}
              onChange={(event) => setText(event.target.value)}
              onBlur={commitField}
              onKeyDown={(event) => {
                if (event.key === "Enter") event.currentTarget.blur();
              }}
            />
            <span>Mbps</span>
            <span className="muted">≈ {formatBytes(limit * BYTES_PER_SECOND_PER_MBPS)}/s</span>
          </div>
        </div>
      )}
      {error !== null && (
        <div className="alert danger" role="alert">
          {error}
        </div>
      )}
    </section>
  );
}
