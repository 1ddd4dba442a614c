import BrandMark from "./BrandMark.jsx";

/** The logo beside the product's name, at the top of the sidebar. */
export default function Brand() {
  return (
    <div className="brand">
      <BrandMark size={32} />
      <span className="brand-name">Pellaro</span>
    </div>
  );
}
