import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { shownText } from '../shown_text';

export type MessageTone = 'error' | 'success';

// An outcome a view tells, with the action (the button) that caused it.
export interface Message {
  origin: string;
  tone: MessageTone;
  text: string;
}

// The one message a view shows at a time: each new one replaces the last, and
// an action clears it as it starts, so an old success never stands beside a
// new failure.
export interface Messages {
  current: Message | null;
  clear: () => void;
  // Clears the message only when `origin` caused it.
  dismiss: (origin: string) => void;
  error: (origin: string, text: string) => void;
  // A success with `shownMs` goes away by itself after that long.
  success: (origin: string, text: string, shownMs?: number) => void;
}

export function useMessages(): Messages {
  const [current, setCurrent] = useState<Message | null>(null);
  const shown = useRef<Message | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stopTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => stopTimer, []);
  const show = (message: Message | null, shownMs?: number) => {
    stopTimer();
    shown.current = message;
    setCurrent(message);
    if (message !== null && shownMs !== undefined) {
      timer.current = setTimeout(() => {
        timer.current = null;
        shown.current = null;
        setCurrent(null);
      }, shownMs);
    }
  };
  return {
    current,
    clear: () => show(null),
    dismiss: (origin) => {
      if (shown.current?.origin === origin) show(null);
    },
    error: (origin, text) => show({ origin, tone: 'error', text }),
    success: (origin, text, shownMs) => show({ origin, tone: 'success', text }, shownMs),
  };
}

const TONES: Record<MessageTone, string> = {
  error: 'border-red-200 bg-red-50 text-red-800',
  success: 'border-green-200 bg-green-50 text-green-800',
};

export function InlineMessage({ message }: { message: Message }) {
  return (
    <div
      role={message.tone === 'error' ? 'alert' : 'status'}
      class={`min-w-0 self-center wrap-anywhere rounded-md border px-3 py-2 text-sm ${TONES[message.tone]}`}
    >
      {shownText(message.text)}
    </div>
  );
}

// A button with, to its right, the message it caused. The button keeps its
// place at the row's top whatever the message's height, and the message
// shows where the pointer that clicked is.
export function ActionRow({ messages, origin, children }: { messages: Messages; origin: string; children?: ComponentChildren }) {
  const message = messages.current?.origin === origin ? messages.current : null;
  return (
    <div class="flex min-h-10 items-start gap-4 [&>button]:shrink-0">
      {children}
      {message !== null && <InlineMessage message={message} />}
    </div>
  );
}
