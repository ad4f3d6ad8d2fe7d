// The icon of a folder set, by its name: movies, tv, music, downloads, books,
// audiobooks, ebooks and photos each have their own; any other set a folder.
// Drawn as lines in the text colour, so they read in both themes.
const PATHS: Record<string, string> = {
  movies: 'M3 4h18v16H3zM7 4v16M17 4v16M3 8h4M3 12h4M3 16h4M17 8h4M17 12h4M17 16h4',
  tv: 'M3 6h18v11H3zM8 21h8M12 17v4M8 2l4 4 4-4',
  music: 'M9 18V5l12-2v13M9 18a3 3 0 1 1-6 0 3 3 0 0 1 6 0zM21 16a3 3 0 1 1-6 0 3 3 0 0 1 6 0z',
  downloads: 'M12 3v12M7 10l5 5 5-5M4 17v3h16v-3',
  books: 'M4 4h4v16H4zM10 4h4v16h-4zM16 5l3.5-1 3 15.5-3.5 1z',
  audiobooks: 'M4 15v-3a8 8 0 0 1 16 0v3M4 15h3v5H4zM17 15h3v5h-3z',
  ebooks: 'M6 2h12v20H6zM9 6h6M9 10h6M9 14h4M11 19h2',
  photos: 'M3 5h18v14H3zM3 16l5-5 4 4 3-3 6 6M16 9.5a1.5 1.5 0 1 0 0-.01',
};
const FOLDER = 'M3 6h6l2 2h10v11H3z';

export function SetIcon({ name }: { name: string }) {
  const key = name.trim().toLowerCase();
  const d = PATHS[key] ?? FOLDER;
  return (
    <svg class="set-icon" data-icon={PATHS[key] ? key : 'folder'} viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round">
      <path d={d} />
    </svg>
  );
}
