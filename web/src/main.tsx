import { render } from 'preact';
import { App } from './app';
import './styles.css';

const root = document.getElementById('root');
if (root) render(<App />, root);

// The shell measures start-up by the first paint of the Home view; a frame
// callback runs just before that paint, the task it queues just after it.
const firstPaint = window.kestrin?.firstPaint;
if (typeof firstPaint === 'function') {
  requestAnimationFrame(() => setTimeout(() => firstPaint.call(window.kestrin), 0));
}
