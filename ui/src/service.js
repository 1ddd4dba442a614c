// The service the launcher belongs to, as the interface names it in its texts. Fixed when the
// interface is built: the build passes the launcher's service origin in VITE_SERVICE_ORIGIN, and
// without it the interface names the production service.
const DEFAULT_ORIGIN = "https://pellaro.com";

function hostOf(origin) {
  try {
    return new URL(origin).host;
  } catch {
    return new URL(DEFAULT_ORIGIN).host;
  }
}

/** The service's web address as shown to the user: its host, without scheme or path. */
export const SERVICE_HOST = hostOf(import.meta.env?.VITE_SERVICE_ORIGIN || DEFAULT_ORIGIN);
