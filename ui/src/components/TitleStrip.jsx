/**
 * The empty strip across the top of a full-window screen. The window has no title bar of its own;
 * pressing on an element carrying the drag attribute lets the shell move the window.
 */
export default function TitleStrip() {
  return <div className="title-strip" data-drag-strip="" />;
}
