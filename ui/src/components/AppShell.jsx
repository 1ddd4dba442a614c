import { useCallback, useEffect, useRef, useState } from "react";
import { uiCommands } from "../commands.js";
import { ToastObstacle, useToastPlacement } from "../toastPlacement.js";
import { useLibrary } from "../useLibrary.js";
import Avatar from "./Avatar.jsx";
import Brand from "./Brand.jsx";
import GamePage from "./GamePage.jsx";
import Icon from "./Icon.jsx";
import LibraryPage from "./LibraryPage.jsx";
import SettingsPage from "./SettingsPage.jsx";
import TitleStrip from "./TitleStrip.jsx";

// How long a toast stays unless it is clicked away or replaced.
export const TOAST_MS = 4200;

/** The toast's text and its one hide timer; a new text replaces the old and restarts the timer. */
function useToast() {
  const [text, setText] = useState(null);
  const timer = useRef(null);
  const hide = useCallback(() => {
    clearTimeout(timer.current);
    setText(null);
  }, []);
  const show = useCallback((next) => {
    clearTimeout(timer.current);
    setText(next);
    timer.current = setTimeout(() => setText(null), TOAST_MS);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  return { text, show, hide };
}

/**
 * The signed-in layout: the sidebar with the navigation and the account, and the content column
 * with the library, a game's page or the settings. It owns the library for as long as the
 * session lasts.
 */
export default function AppShell({ profile, onSignedOut }) {
  const [view, setView] = useState({ name: "library" });
  const toast = useToast();
  const content = useRef(null);
  const toastRegion = useRef(null);
  const [toastObstacle, setToastObstacle] = useState(null);
  useToastPlacement(toastRegion, toast.text, toastObstacle);
  // Each view starts at its top, not where the previous one was scrolled to.
  useEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [view]);

  const signOut = useCallback(async () => {
    // The session ends on this side whatever the native side answers.
    await uiCommands.signOut().catch(() => {});
    onSignedOut();
  }, [onSignedOut]);

  const library = useLibrary({ onSessionEnded: signOut, showToast: toast.show, session: profile });
  const openGame = view.name === "game" ? library.games.find((game) => game.slug === view.slug) : undefined;
  const showLibrary = () => setView({ name: "library" });
  const showSettings = () => setView({ name: "settings" });

  let page;
  if (view.name === "settings") page = <SettingsPage profile={profile} onSignOut={signOut} />;
  else if (openGame) page = <GamePage key={openGame.slug} game={openGame} library={library} onBack={showLibrary} />;
  else page = <LibraryPage library={library} onOpen={(game) => setView({ name: "game", slug: game.slug })} />;

  return (
    <div className="app-shell">
      <aside className="sidebar">
        <div className="sidebar-strip" data-drag-strip="" />
        <Brand />
        <nav className="nav">
          <NavItem icon="library" active={view.name !== "settings"} onClick={showLibrary} badge={library.activeDownloads}>
            Library
          </NavItem>
          <NavItem icon="settings" active={view.name === "settings"} onClick={showSettings}>
            Settings
          </NavItem>
        </nav>
        <button type="button" className="account-chip" onClick={showSettings}>
          <Avatar url={profile.profile_picture_url} name={profile.username} size={32} />
          <span className="account-text">
            <strong className="account-name">{profile.username}</strong>
            <span className="account-state">Signed in</span>
          </span>
        </button>
      </aside>
      <main className="content" ref={content}>
        <TitleStrip />
        <ToastObstacle.Provider value={setToastObstacle}>{page}</ToastObstacle.Provider>
      </main>
      {/* The live region stays in the document so that assistive technology announces each new
          text placed in it; a region that appears together with its text often goes unheard. */}
      <div className="toast-region" role="status" onClick={toast.hide} ref={toastRegion}>
        {toast.text !== null && <div className="toast">{toast.text}</div>}
      </div>
    </div>
  );
}

function NavItem({ icon, active, onClick, badge = 0, children }) {
  return (
    <button
      type="button"
      className={active ? "nav-item active" : "nav-item"}
      aria-current={active ? "page" : undefined}
      onClick={onClick}
    >
      <Icon name={icon} />
      {children}
      {badge > 0 && <span className="badge">{badge}</span>}
    </button>
  );
}
