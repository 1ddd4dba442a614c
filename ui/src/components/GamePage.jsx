import { useState } from "react";
import { uiCommands } from "../commands.js";
import { formatBytes } from "../format.js";
import { ageRatingLabel, platformName, statusLabel } from "../gameState.js";
import { SERVICE_HOST } from "../service.js";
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
          {installed && onDisk && <FileActions game={game} library={library} />}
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

function FileActions({ game, library }) {
  const [confirming, setConfirming] = useState(false);
  const uninstall = async () => {
    await library.uninstall(game);
    setConfirming(false);
  };
  return (
    <div className="file-actions">
      <button type="button" className="button secondary wide" onClick={() => uiCommands.gameOpenFolder(game.slug).catch(ignore)}>
        <Icon name="folder" />
        Show game files
      </button>
      <button type="button" className="button secondary wide" onClick={() => library.verify(game)}>
        <Icon name="shield" />
        Verify files
      </button>
      {confirming ? (
        <div className="uninstall-confirm">
          <span>Uninstall {game.name}?</span>
          <div className="button-row">
            <button type="button" className="button danger" onClick={uninstall}>
              Uninstall
            </button>
            <button type="button" className="button ghost" onClick={() => setConfirming(false)}>
              Keep
            </button>
          </div>
        </div>
      ) : (
        <button type="button" className="button ghost danger-text wide" onClick={() => setConfirming(true)}>
          <Icon name="trash" />
          Uninstall
        </button>
      )}
    </div>
  );
}
