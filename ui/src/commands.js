// Every native command and event the interface uses, in one object. Each method hands its
// arguments to the shell under exactly the keys the native command reads.
import { invoke, listen } from "./bridge.js";

const noArgs = (command) => () => invoke(command, {});
const withSlug = (command) => (slug) => invoke(command, { slug });

export const uiCommands = {
  sessionGet: noArgs("session_get"),
  sessionValidate: noArgs("session_validate"),
  linkStart: noArgs("link_start"),
  linkOpenBrowser: (userCode) => invoke("link_open_browser", { userCode }),
  linkPoll: (deviceToken) => invoke("link_poll", { deviceToken }),
  signOut: noArgs("sign_out"),
  gamesList: noArgs("games_list"),
  gamesInstalled: noArgs("games_installed"),
  gameInstall: withSlug("game_install"),
  gameCancel: withSlug("game_cancel"),
  gamePause: withSlug("game_pause"),
  gameVerify: withSlug("game_verify"),
  gameResume: withSlug("game_resume"),
  downloadsPending: noArgs("downloads_pending"),
  settingsGet: noArgs("settings_get"),
  settingsSetDownloadLimit: (mbps) => invoke("settings_set_download_limit", { mbps }),
  gameLaunch: withSlug("game_launch"),
  gameUninstall: withSlug("game_uninstall"),
  gameOpenFolder: withSlug("game_open_folder"),
  openWebsite: (path) => invoke("open_website", { path }),
  appInfo: noArgs("app_info"),
  versionCheck: noArgs("version_check"),
  updateInstall: noArgs("update_install"),

  /** Subscribes to the launcher update's progress; resolves with the unsubscribe function. */
  onUpdateProgress: (handler) => listen("update-progress", handler),
  /** Subscribes to every game job's progress; resolves with the unsubscribe function. */
  onProgress: (handler) => listen("game-progress", handler),
};

/**
 * The text to show for a failed command: the error record's message, or the shell's own plain
 * text when it refused the call.
 */
export function errorMessage(failure) {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure.message === "string") return failure.message;
  return String(failure);
}

/** The error record's code, or null when the failure carries none (a plain-text refusal). */
export function errorCode(failure) {
  if (failure && typeof failure === "object" && typeof failure.code === "string") return failure.code;
  return null;
}
