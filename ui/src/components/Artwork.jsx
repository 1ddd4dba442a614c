/**
 * A game's picture from the service, or, without one, a tile with a decorative gradient and the
 * game's name (no name: the bare tile).
 */
export default function Artwork({ url, name, className }) {
  if (url) return <img className={`artwork ${className}`} src={url} alt="" draggable={false} />;
  return (
    <div className={`artwork artwork-fallback ${className}`}>
      {name && <span className="artwork-name">{name}</span>}
    </div>
  );
}
