import { useState } from 'preact/hooks';
import { NavBar, type ViewName } from './components/nav_bar';
import { ViewGuard } from './components/view_guard';
import { HomeView } from './views/home';
import { JobsView } from './views/jobs';
import { SettingsView } from './views/settings';
import { TransfersView } from './views/transfers';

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
  const width = view === 'settings' ? 'max-w-3xl' : 'max-w-7xl';
  return (
    <div class="min-h-screen bg-gray-100">
      <NavBar current={view} onSelect={setView} />
      <main class={`mx-auto ${width} px-6 py-8`}>
        {/* Keyed by view: switching discards the previous view and all its state. */}
        <ViewGuard key={view}>
          <CurrentView view={view} />
        </ViewGuard>
      </main>
    </div>
  );
}
