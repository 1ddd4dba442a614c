import { useEffect, useState } from "react";
import { uiCommands } from "../commands.js";
import { platformName } from "../gameState.js";
import Avatar from "./Avatar.jsx";
import DownloadLimitPanel from "./DownloadLimitPanel.jsx";
import Icon from "./Icon.jsx";
import InfoList from "./InfoList.jsx";

const ignore = () => {};
const openPage = (path) => () => uiCommands.openWebsite(path).catch(ignore);

// The website as people write it: without the web scheme in front; anything else as it comes.
const withoutScheme = (website) => website.replace(/^https?:\/\//i, "");

const orDash = (value) => value ?? "—";

// Props: `profile`, the signed-in account's Profile; `onSignOut`, which ends the session.
export default function SettingsPage({ profile, onSignOut }) {
  // The launcher's own information, or null until it has answered (and after a failure).
  const [info, setInfo] = useState(null);

  useEffect(() => {
    uiCommands.appInfo().then(setInfo, ignore);
  }, []);

  const about = [
    ["Version", orDash(info?.version)],
    ["Platform", orDash(info?.platform == null ? null : platformName(info.platform))],
    ["Website", orDash(typeof info?.website === "string" ? withoutScheme(info.website) : null)],
  ];

  return (
    <div className="page settings-page">
      <p className="eyebrow">Settings</p>
      <h1 className="page-title">Account &amp; app</h1>
      <div className="settings-panels">
        <section className="panel setting-row account-panel">
          <Avatar url={profile.profile_picture_url} name={profile.username} size={56} />
          <div className="setting-text account-details">
            <strong>{profile.username}</strong>
            {profile.email ? <p className="muted">{profile.email}</p> : null}
          </div>
          <button type="button" className="button secondary" onClick={openPage("/account/settings")}>
            Manage account
            <Icon name="external" size={15} />
          </button>
        </section>
        <DownloadLimitPanel />
        <section className="panel">
          <InfoList rows={about} />
        </section>
        <section className="panel setting-row">
          <div className="setting-text">
            <strong>Sign out</strong>
            <p className="muted">This removes your session from this computer. Installed games stay on your disk.</p>
          </div>
          <button type="button" className="button danger" onClick={onSignOut}>
            <Icon name="signOut" />
            Sign out
          </button>
        </section>
        <p className="legal-line">
          <button type="button" className="link-button" onClick={openPage("/terms")}>
            Terms of Use
          </button>
          <span aria-hidden="true">·</span>
          <button type="button" className="link-button" onClick={openPage("/privacy")}>
            Privacy Policy
          </button>
        </p>
      </div>
    </div>
  );
}
