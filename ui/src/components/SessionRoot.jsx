import { useEffect, useRef, useState } from "react";
import { uiCommands } from "../commands.js";
import { useWindowFocus } from "../windowFocus.js";
import AppShell from "./AppShell.jsx";
import SignInScreen from "./SignInScreen.jsx";
import Splash from "./Splash.jsx";

// How often a signed-in session is confirmed with the service while the window stays open.
export const SESSION_CHECK_INTERVAL_MS = 300000;

const isProfile = (value) => value !== null && typeof value === "object";

/**
 * Shows the splash until the stored session is known, then the sign-in screen or the signed-in
 * layout, and keeps a signed-in session checked with the service.
 */
export default function SessionRoot() {
  // undefined while the stored session is being read, null when signed out, else the Profile.
  const [profile, setProfile] = useState(undefined);
  const started = useRef(false);
  const signedIn = isProfile(profile);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    uiCommands.sessionGet().then(
      (stored) => setProfile(isProfile(stored) ? stored : null),
      () => setProfile(null),
    );
    uiCommands.appInfo().then(
      (info) => {
        if (typeof info?.platform === "string") document.documentElement.dataset.platform = info.platform;
      },
      () => {},
    );
  }, []);

  // Answers of checks made for a session that has since ended are dropped: a late "still signed
  // in" must not bring back a layout the user has just signed out of. Raised when a session ends.
  const session = useRef(0);

  function validate() {
    const mine = session.current;
    uiCommands.sessionValidate().then(
      (fresh) => {
        if (session.current !== mine) return;
        if (fresh === null) setProfile(null);
        else if (isProfile(fresh)) setProfile(fresh);
      },
      () => {},
    );
  }

  useEffect(() => {
    if (!signedIn) return undefined;
    validate();
    const timer = setInterval(validate, SESSION_CHECK_INTERVAL_MS);
    return () => {
      session.current += 1;
      clearInterval(timer);
    };
  }, [signedIn]);
  useWindowFocus(validate, signedIn);

  if (profile === undefined) return <Splash />;
  if (profile === null) return <SignInScreen onSignedIn={(approved) => setProfile(isProfile(approved) ? approved : null)} />;
  return <AppShell profile={profile} onSignedOut={() => setProfile(null)} />;
}
