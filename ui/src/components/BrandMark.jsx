import logo from "../assets/pellaro-logo.png";

/** The Pellaro logo drawn at size × size pixels; decorative, so it has no alternative text. */
export default function BrandMark({ size = 32, className }) {
  return (
    <img
      className={className}
      src={logo}
      width={size}
      height={size}
      alt=""
      draggable={false}
    />
  );
}
