import Icon from "./Icon.jsx";

/** The account and the app's settings: for now, signing out. */
export default function SettingsPage({ onSignOut }) {
  return (
    <div className="page settings-page">
      <div className="eyebrow">Settings</div>
      <h1 className="page-title">Account &amp; app</h1>
      <div className="panel setting-row">
        <div>
          <strong>Sign out</strong>
          <p className="muted">This removes your session from this computer. Installed games stay on your disk.</p>
        </div>
        <button type="button" className="button danger" onClick={onSignOut}>
          <Icon name="signOut" />
          Sign out
        </button>
      </div>
    </div>
  );
}
