import BrandMark from "./BrandMark.jsx";
import TitleStrip from "./TitleStrip.jsx";

/** Shown while the launcher finds out what to show: the breathing logo on the window colour. */
export default function Splash() {
  return (
    <div className="screen splash">
      <TitleStrip />
      <div className="splash-centre">
        <BrandMark size={64} className="splash-logo" />
      </div>
    </div>
  );
}
