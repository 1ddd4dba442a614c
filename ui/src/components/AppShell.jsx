import { useState } from "react";
import { uiCommands } from "../commands.js";
import Avatar from "./Avatar.jsx";
import Brand from "./Brand.jsx";
import Icon from "./Icon.jsx";
import TitleStrip from "./TitleStrip.jsx";

/**
 * The signed-in layout: the sidebar with the brand, the signed-in account and signing out, and
 * the content column beside it.
 */
export default function AppShell({ profile, onSignedOut }) {
  const [signingOut, setSigningOut] = useState(false);

  async function signOut() {
    setSigningOut(true);
    // The session ends on this side whatever the native side answers.
    await uiCommands.signOut().catch(() => {});
    onSignedOut();
  }

  return (
    <div className="app-shell">
      <aside className="sidebar">
        <div className="sidebar-strip" data-drag-strip="" />
        <Brand />
        <div className="sidebar-bottom">
          <button type="button" className="button ghost sign-out" onClick={signOut} disabled={signingOut}>
            <Icon name="signOut" />
            Sign out
          </button>
          <div className="account-chip">
            <Avatar url={profile.profile_picture_url} name={profile.username} size={32} />
            <div className="account-text">
              <strong className="account-name">{profile.username}</strong>
              <span className="account-state">Signed in</span>
            </div>
          </div>
        </div>
      </aside>
      <main className="content">
        <TitleStrip />
      </main>
    </div>
  );
}
