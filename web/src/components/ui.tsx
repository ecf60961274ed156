import type { ComponentChildren, JSX } from 'preact';
import { shownText } from '../shown_text';
import { PROTOCOL_CHOICES } from '../types';

type Tone = 'blue' | 'green' | 'red' | 'yellow' | 'grey';

const BUTTON_TONES: Record<Tone, string> = {
  blue: 'bg-blue-600 text-white hover:bg-blue-700',
  green: 'bg-green-600 text-white hover:bg-green-700',
  red: 'bg-red-600 text-white hover:bg-red-700',
  yellow: 'bg-yellow-500 text-white hover:bg-yellow-600',
  grey: 'bg-gray-200 text-gray-700 hover:bg-gray-300',
};

type ButtonProps = Omit<JSX.HTMLAttributes<HTMLButtonElement>, 'size'> & {
  tone?: Tone;
  small?: boolean;
  type?: 'button' | 'submit';
  disabled?: boolean;
};

export function Button({ tone = 'blue', small = false, type = 'button', class: extra, ...rest }: ButtonProps) {
  const size = small ? 'px-3 py-1 text-sm' : 'px-4 py-2';
  return (
    <button
      type={type}
      class={`${size} rounded-md font-medium transition-colors focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-500 focus-visible:ring-offset-1 disabled:cursor-not-allowed disabled:opacity-50 ${BUTTON_TONES[tone]} ${extra ?? ''}`}
      {...rest}
    />
  );
}

export function Card({ title, action, children }: { title?: string; action?: ComponentChildren; children: ComponentChildren }) {
  return (
    <section class="rounded-lg border border-gray-200 bg-white p-6 shadow-sm">
      {title !== undefined && (
        <div class="mb-4 flex items-center justify-between gap-2">
          <h3 class="text-xl font-semibold text-gray-900">{title}</h3>
          {action}
        </div>
      )}
      {children}
    </section>
  );
}

export function PageHeading({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <header class="mb-6">
      <h2 class="text-3xl font-bold text-gray-900">{title}</h2>
      <p class="mt-1 text-gray-600">{subtitle}</p>
    </header>
  );
}

export function ErrorBanner({ text, onRetry, onDismiss }: { text: string; onRetry?: () => void; onDismiss?: () => void }) {
  return (
    <div role="alert" class="mb-4 flex items-center justify-between gap-4 rounded-md border border-red-200 bg-red-50 px-4 py-3 text-red-800">
      <span class="min-w-0 wrap-anywhere">{shownText(text)}</span>
      {(onRetry || onDismiss) && (
        <span class="flex shrink-0 gap-2">
          {onRetry && (
            <Button tone="red" small onClick={onRetry}>
              Retry
            </Button>
          )}
          {onDismiss && (
            <Button tone="grey" small onClick={onDismiss}>
              Dismiss
            </Button>
          )}
        </span>
      )}
    </div>
  );
}

// The error of a view with a long list: held at the top of the view's window as it scrolls, so
// that the reader sees it wherever in the list the action that failed was, and taking no room
// (laid over the view, not into it), so that the list under the reader does not move as it
// comes and goes. A child of the view's own box, which it sticks within; it stays until
// dismissed or until the next action.
export function FloatingErrorBanner(props: { text: string; onRetry?: () => void; onDismiss: () => void }) {
  return (
    <div class="sticky top-4 z-30 h-0">
      <div class="mx-auto w-full max-w-3xl rounded-md shadow-lg [&>div]:mb-0">
        <ErrorBanner {...props} />
      </div>
    </div>
  );
}

const BADGE_TONES: Record<Tone | 'neutral', string> = {
  blue: 'bg-blue-100 text-blue-800',
  green: 'bg-green-100 text-green-800',
  red: 'bg-red-100 text-red-800',
  yellow: 'bg-yellow-100 text-yellow-800',
  grey: 'bg-gray-100 text-gray-800',
  neutral: 'bg-white text-gray-700 ring-1 ring-inset ring-gray-400',
};

// A pill of one line. A text from a record in it is cut with an ellipsis inside
// the badge's box when it is too long, whole in the title.
export function Badge({ tone, text, children }: { tone: Tone | 'neutral'; text?: string; children?: ComponentChildren }) {
  const shown = text === undefined ? undefined : shownText(text);
  return (
    <span
      class={`inline-block max-w-full min-w-0 truncate rounded-full px-2 py-0.5 align-middle text-xs font-medium ${BADGE_TONES[tone]}`}
      title={shown}
    >
      {shown ?? children}
    </span>
  );
}

// A name or a path on one line of its own, cut with an ellipsis when it is too
// long for its box; the whole of it shows as the line's title.
export function CutLine({ text, prefix = '' }: { text: string; prefix?: string }) {
  const shown = shownText(text);
  return (
    <p class="truncate text-sm text-gray-700" title={shown}>
      {`${prefix}${shown}`}
    </p>
  );
}

export const INPUT_CLASS =
  'w-full rounded-md border border-gray-300 bg-white px-3 py-2 text-gray-900 focus:border-blue-500 focus:outline-none focus:ring-2 focus:ring-blue-500 disabled:cursor-not-allowed disabled:bg-gray-100 read-only:bg-gray-50';

export function Label({ for: htmlFor, children }: { for: string; children: ComponentChildren }) {
  return (
    <label for={htmlFor} class="mb-1 block text-sm font-medium text-gray-700">
      {children}
    </label>
  );
}

export function Hint({ id, children }: { id?: string; children: ComponentChildren }) {
  return (
    <p id={id} class="mt-1 text-sm text-gray-500">
      {children}
    </p>
  );
}

// A labelled, required text field of a form.
export function TextField(props: {
  id: string;
  label: string;
  placeholder: string;
  value: string;
  onInput: (value: string) => void;
  describedBy?: string;
}) {
  return (
    <div>
      <Label for={props.id}>{props.label}</Label>
      <input
        id={props.id}
        type="text"
        required
        class={INPUT_CLASS}
        placeholder={props.placeholder}
        value={props.value}
        aria-describedby={props.describedBy}
        onInput={(e) => props.onInput(e.currentTarget.value)}
      />
    </div>
  );
}

// The labelled choice of a transfer protocol.
export function ProtocolSelect(props: { id: string; label: string; value: string; onChange: (value: string) => void }) {
  return (
    <div>
      <Label for={props.id}>{props.label}</Label>
      <select id={props.id} class={INPUT_CLASS} value={props.value} onChange={(e) => props.onChange(e.currentTarget.value)}>
        {PROTOCOL_CHOICES.map((p) => (
          <option key={p.value} value={p.value}>
            {p.label}
          </option>
        ))}
      </select>
    </div>
  );
}
