export type ViewName = 'home' | 'transfers' | 'jobs' | 'settings';

const VIEWS: ReadonlyArray<{ view: ViewName; label: string }> = [
  { view: 'home', label: 'Home' },
  { view: 'transfers', label: 'Transfers' },
  { view: 'jobs', label: 'Jobs' },
  { view: 'settings', label: 'Settings' },
];

export function NavBar({ current, onSelect }: { current: ViewName; onSelect: (view: ViewName) => void }) {
  return (
    <nav aria-label="Main" class="border-b border-gray-200 bg-white">
      <div class="mx-auto flex max-w-7xl items-center justify-between gap-4 px-6 py-3">
        <h1 class="text-xl font-bold text-brand">Orvanta Agent</h1>
        <div class="flex gap-2">
          {VIEWS.map(({ view, label }) => {
            const active = view === current;
            return (
              <button
                key={view}
                type="button"
                aria-current={active ? 'page' : undefined}
                class={`rounded-md px-4 py-2 font-medium transition-colors focus:outline-none focus-visible:ring-2 focus-visible:ring-brand focus-visible:ring-offset-1 ${
                  active ? 'bg-teal text-white' : 'bg-gray-100 text-gray-700 hover:bg-gray-200'
                }`}
                onClick={() => onSelect(view)}
              >
                {label}
              </button>
            );
          })}
        </div>
      </div>
    </nav>
  );
}
