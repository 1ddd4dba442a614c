import logo from "../assets/pellaro-logo.png";

/**
 * The Pellaro logo drawn at size × size pixels, with the logo mark's rounded corners and glow;
 * decorative, so it has no alternative text. `className` adds a place's own rules (its motion).
 */
export default function BrandMark({ size = 32, className }) {
  return (
    <img
      className={className ? `logo-mark ${className}` : "logo-mark"}
      src={logo}
      width={size}
      height={size}
      alt=""
      draggable={false}
    />
  );
}
