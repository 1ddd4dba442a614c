/** The account's picture, or a disc with the first letter of its name when it has none. */
export default function Avatar({ url, name, size = 32 }) {
  if (url && !url.endsWith("/none.png")) {
    return <img className="avatar" src={url} width={size} height={size} alt="" draggable={false} />;
  }
  const initial = Array.from(name ?? "")[0]?.toUpperCase() ?? "";
  return (
    <span
      className="avatar avatar-initial"
      aria-hidden="true"
      style={{ width: size, height: size, fontSize: size * 0.42 }}
    >
      {initial}
    </span>
  );
}
