import { useState } from 'preact/hooks';
import { askListEarly, type ListCommand } from './bridge';
import { NavBar, type ViewName } from './components/nav_bar';
import { ViewGuard } from './components/view_guard';
import { HomeView } from './views/home';
import { JobsView } from './views/jobs';
import { SettingsView } from './views/settings';
import { TransfersView } from './views/transfers';

// The list a view shows, asked as soon as that view is chosen.
const LIST_OF: Partial<Record<ViewName, ListCommand>> = { transfers: 'list_transfers', jobs: 'list_jobs' };

function CurrentView({ view }: { view: ViewName }) {
  switch (view) {
    case 'home':
      return <HomeView />;
    case 'transfers':
      return <TransfersView />;
    case 'jobs':
      return <JobsView />;
    case 'settings':
      return <SettingsView />;
  }
}

export function App() {
  const [view, setView] = useState<ViewName>('home');
  const select = (next: ViewName) => {
    if (next !== view) askListEarly(LIST_OF[next] ?? null);
    setView(next);
  };
  const width = view === 'settings' ? 'max-w-3xl' : 'max-w-7xl';
  return (
    <div class="min-h-screen bg-gray-100">
      <NavBar current={view} onSelect={select} />
      <main class={`mx-auto ${width} px-6 py-8`}>
        {/* Keyed by view: switching discards the previous view and all its state. */}
        <ViewGuard key={view}>
          <CurrentView view={view} />
        </ViewGuard>
      </main>
    </div>
  );
}
