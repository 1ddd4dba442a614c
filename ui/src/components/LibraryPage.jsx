import { statusLabel } from "../gameState.js";
import ActionControl from "./ActionControl.jsx";
import Artwork from "./Artwork.jsx";
import Icon from "./Icon.jsx";

/** The catalogue: the first game as the featured hero, then every game as a card. */
export default function LibraryPage({ library, onOpen }) {
  const { games, loading, error } = library;
  if (games.length === 0) {
    if (loading) return <LibrarySkeleton />;
    if (error) return <LibraryFailed error={error} onRetry={library.refresh} />;
    return (
      <EmptyState
        heading="No games yet"
        text="New Pellaro games will show up here the moment they're released."
      />
    );
  }
  return (
    <div className="page library-page">
      <FeaturedHero game={games[0]} library={library} onOpen={onOpen} />
      <div className="section-heading">
        <div>
          <div className="eyebrow">Library</div>
          <h2>All games</h2>
        </div>
        <button type="button" className="button ghost" onClick={library.refresh} disabled={loading}>
          <Icon name="retry" className={loading ? "spinning" : undefined} />
          Refresh
        </button>
      </div>
      <div className="game-grid">
        {games.map((game) => (
          <GameCard key={game.slug} game={game} state={library.stateOf(game)} onOpen={onOpen} />
        ))}
      </div>
    </div>
  );
}

function FeaturedHero({ game, library, onOpen }) {
  const open = () => onOpen(game);
  return (
    // The hero is one large target for the pointer; the game's card below is the keyboard's way in.
    <div className="library-hero" onClick={open}>
      <Artwork url={game.hero_url || game.cover_url} name={game.name} className="library-hero-art" />
      <div className="library-hero-shade" />
      <div className="library-hero-text">
        <div className="eyebrow">Featured</div>
        <h1 className="hero-title">{game.name}</h1>
        {game.tagline && <p className="hero-tagline">{game.tagline}</p>}
        {/* Clicks on the game's own action stay with it. */}
        <div className="hero-actions" onClick={(event) => event.stopPropagation()}>
          <ActionControl game={game} library={library} />
        </div>
      </div>
    </div>
  );
}

function GameCard({ game, state, onOpen }) {
  return (
    <button type="button" className="game-card" onClick={() => onOpen(game)}>
      <Artwork url={game.cover_url || game.hero_url} name={game.name} className="game-card-art" />
      <span className="game-card-text">
        <span className="game-card-title">{game.name}</span>
        <span className={`status-line status-${state.kind}`}>{statusLabel(state)}</span>
      </span>
    </button>
  );
}

function LibrarySkeleton() {
  return (
    <div className="page library-page" aria-busy="true" aria-label="Loading your library">
      <div className="skeleton skeleton-hero" />
      <div className="game-grid">
        {[0, 1, 2, 3].map((n) => (
          <div key={n} className="skeleton skeleton-card" />
        ))}
      </div>
    </div>
  );
}

function LibraryFailed({ error, onRetry }) {
  const onItsWay = error.code === "games_unavailable";
  return (
    <EmptyState
      heading={onItsWay ? "Your library is on its way" : "We couldn't load your library"}
      text={onItsWay ? "Pellaro games will appear here as soon as they're published for the launcher." : error.message}
    >
      <button type="button" className="button secondary" onClick={onRetry}>
        <Icon name="retry" />
        Try again
      </button>
    </EmptyState>
  );
}

function EmptyState({ heading, text, children }) {
  return (
    <div className="page">
      <div className="empty-state">
        <div className="icon-tile empty-tile">
          <Icon name="controller" size={28} />
        </div>
        <h2>{heading}</h2>
        <p className="muted">{text}</p>
        {children}
      </div>
    </div>
  );
}
