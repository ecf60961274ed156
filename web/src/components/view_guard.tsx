import { Component, type ComponentChildren } from 'preact';
import { shownText } from '../shown_text';
import { Button } from './ui';

interface GuardProps {
  children: ComponentChildren;
}

interface GuardState {
  failure: unknown;
  attempt: number;
}

function messageOf(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

// Contains a failure while its view is drawn: the view gives way to a box with
// the message, and "Try Again" draws the view anew (loading its data again).
export class ViewGuard extends Component<GuardProps, GuardState> {
  override state: GuardState = { failure: null, attempt: 0 };

  static getDerivedStateFromError(failure: unknown): Partial<GuardState> {
    return { failure: failure ?? new Error('Unknown error') };
  }

  override componentDidCatch(failure: unknown): void {
    console.error('View failed while drawing:', failure);
  }

  private readonly retry = () => {
    this.setState((s) => ({ failure: null, attempt: s.attempt + 1 }));
  };

  override render() {
    const { failure, attempt } = this.state;
    if (failure !== null) {
      return (
        <div role="alert" class="rounded-lg border border-red-200 bg-red-50 p-6 text-red-800">
          <h2 class="mb-2 text-xl font-semibold">Something went wrong</h2>
          <p class="mb-4 wrap-anywhere">{shownText(messageOf(failure))}</p>
          <Button tone="red" onClick={this.retry}>
            Try Again
          </Button>
        </div>
      );
    }
    return <div key={attempt}>{this.props.children}</div>;
  }
}
