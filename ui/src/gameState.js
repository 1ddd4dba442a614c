// One game's state, reduced from the library's records, and the words the pages use for it.

/**
 * A game's state from the library's records, by the first rule that holds: a job of this
 * interface runs for it ("installing"), an unfinished download waits on disk ("paused"), it is
 * installed ("update" when the catalogue's build has another version, else "ready"), it has a
 * build for this computer ("not_installed"), or nothing can be installed ("unavailable").
 */
export function stateOf(game, { progress, pending, installed }) {
  const { slug, build } = game;
  if (Object.hasOwn(progress, slug)) return { kind: "installing", progress: progress[slug] };
  if (Object.hasOwn(pending, slug)) return { kind: "paused", pending: pending[slug] };
  if (Object.hasOwn(installed, slug)) {
    const record = installed[slug];
    const kind = build && build.version !== record.version ? "update" : "ready";
    return { kind, installed: record };
  }
  return { kind: build ? "not_installed" : "unavailable" };
}

const PHASE_LABELS = {
  checking: "Checking files",
  downloading: "Downloading",
  paused: "Paused",
  verifying: "Verifying",
  waiting_for_game: "Update ready",
  installing: "Installing",
};

/** The label of a game job's phase. */
export function phaseLabel(phase) {
  return PHASE_LABELS[phase] ?? "";
}

/** The short text that names a game's state, on its card and above its name on its page. */
export function statusLabel(state) {
  switch (state.kind) {
    case "ready":
      return "Installed";
    case "update":
      return "Update available";
    case "installing":
      return state.progress ? phaseLabel(state.progress.phase) : "Starting…";
    case "paused":
      return state.pending.paused ? "Paused" : "Download interrupted";
    case "not_installed":
      return "Not installed";
    default:
      return "Coming soon";
  }
}

/** An age rating for people: "all" is every age, a number is that age and up. */
export function ageRatingLabel(rating) {
  if (rating === null || rating === undefined || rating === "") return "—";
  return rating === "all" ? "All ages" : `${rating}+`;
}

const PLATFORM_NAMES = { windows: "Windows", macos: "macOS", linux: "Linux" };

/** A platform as people write it; an unknown one as it comes. */
export function platformName(platform) {
  return PLATFORM_NAMES[platform] ?? platform;
}
