import { Card } from '../components/ui';

export function HomeView() {
  return (
    <Card>
      <h2 class="mb-2 text-2xl font-bold text-gray-900">Welcome to Orvanta Agent</h2>
      <p class="text-gray-600">
        This is the home page. Navigate to the Transfers page to manage file transfers, or the Jobs page to manage
        scheduled jobs.
      </p>
    </Card>
  );
}
