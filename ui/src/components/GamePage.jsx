import { useEffect, useRef, useState } from "react";
import { uiCommands } from "../commands.js";
import { formatBytes } from "../format.js";
import { ageRatingLabel, platformName, statusLabel } from "../gameState.js";
import { SERVICE_HOST } from "../service.js";
import { useToastObstacle } from "../toastPlacement.js";
import ActionControl from "./ActionControl.jsx";
import Artwork from "./Artwork.jsx";
import Icon from "./Icon.jsx";
import InfoList from "./InfoList.jsx";

const ignore = () => {};

/** One game: its hero with the main action, its description, its details and its file actions. */
export default function GamePage({ game, library, onBack }) {
  const state = library.stateOf(game);
  const installed = library.installedOf(game);
  const onDisk = state.kind === "ready" || state.kind === "update";
  const [confirming, setConfirming] = useState(false);

  return (
    <div className="page game-page">
      <div className="game-hero">
        <Artwork url={game.hero_url || game.cover_url} className="game-hero-art" />
        <div className="game-hero-shade" />
        <button type="button" className="back-button" onClick={onBack}>
          <Icon name="back" />
          Library
        </button>
        <div className="game-hero-text">
          <div className="eyebrow">{statusLabel(state)}</div>
          <h1 className="hero-title">{game.name}</h1>
          {game.tagline && <p className="hero-tagline">{game.tagline}</p>}
          <div className="hero-actions">
            <ActionControl game={game} library={library} />
          </div>
        </div>
      </div>
      <div className="game-body">
        <section className="game-about">
          <h2>About</h2>
          <p className="muted description">{game.description || "More details are coming soon."}</p>
          {game.page_url && (
            <button
              type="button"
              className="button ghost"
              onClick={() => uiCommands.openWebsite(game.page_url).catch(ignore)}
            >
              View on {SERVICE_HOST}
              <Icon name="external" size={15} />
            </button>
          )}
        </section>
        <aside className="game-side">
          <div className="panel">
            <DetailRows game={game} installed={installed} />
          </div>
          {installed && (onDisk || state.kind === "installing") && (
            <FileActions
              game={game}
              library={library}
              busy={!onDisk}
              confirming={confirming}
              setConfirming={setConfirming}
            />
          )}
        </aside>
      </div>
    </div>
  );
}

function DetailRows({ game, installed }) {
  const platforms = Array.isArray(game.platforms) && game.platforms.length > 0
    ? game.platforms.map(platformName).join(" · ")
    : "—";
  const rows = [
    ["Latest version", game.build?.version ?? "—"],
    ["Installed version", installed?.version ?? "—"],
    ["Download size", formatBytes(game.build?.size)],
    ["Age rating", ageRatingLabel(game.age_rating)],
    ["Available on", platforms],
  ];
  if (installed) rows.push(["Size on disk", formatBytes(installed.size_on_disk)]);
  return <InfoList rows={rows} />;
}

// While a job of the game runs (a verification, an update) its file actions are hidden but keep
// their place, so the page keeps its height and the reader keeps the scroll position.
function FileActions({ game, library, busy, confirming, setConfirming }) {
  const [uninstalling, setUninstalling] = useState(false);
  const uninstall = async () => {
    setUninstalling(true);
    await library.uninstall(game);
    setUninstalling(false);
    setConfirming(false);
  };
  return (
    <div className={busy ? "file-actions concealed" : "file-actions"} inert={busy}>
      <button type="button" className="button secondary wide" onClick={() => uiCommands.gameOpenFolder(game.slug).catch(ignore)}>
        <Icon name="folder" />
        Show game files
      </button>
      <button type="button" className="button secondary wide" disabled={busy} onClick={() => library.verify(game)}>
        <Icon name="shield" />
        Verify files
      </button>
      {confirming ? (
        <UninstallConfirmation
          name={game.name}
          running={uninstalling}
          concealed={busy}
          onUninstall={uninstall}
          onKeep={() => setConfirming(false)}
        />
      ) : (
        <button type="button" className="button ghost danger-text wide" onClick={() => setConfirming(true)}>
          <Icon name="trash" />
          Uninstall
        </button>
      )}
    </div>
  );
}

// Opens where it can be seen whole, even when "Uninstall" was at the window's lower edge, and
// takes the keyboard focus on the harmless choice. The toast keeps clear of it.
function UninstallConfirmation({ name, running, concealed, onUninstall, onKeep }) {
  const box = useRef(null);
  const keep = useRef(null);
  useEffect(() => {
    box.current.scrollIntoView({ block: "nearest" });
    keep.current.focus({ preventScroll: true });
  }, []);
  useToastObstacle(box, !concealed);
  return (
    <div className="uninstall-confirm" ref={box}>
      <span>Uninstall {name}?</span>
      <div className="button-row">
        <button type="button" className="button danger" disabled={running} onClick={onUninstall}>
          Uninstall
        </button>
        <button type="button" className="button ghost" disabled={running} onClick={onKeep} ref={keep}>
          Keep
        </button>
      </div>
    </div>
  );
}
