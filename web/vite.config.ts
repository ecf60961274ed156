import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

// The page is served from the program's own scheme under a strict
// Content-Security-Policy: absolute /assets/ URLs, no inline script, no
// module-preload polyfill, no assets inlined as data: URLs. The CMake build
// names its own output folder (KESTRIN_WEB_DIST); built alone, the page goes
// to dist/.
export default defineConfig({
  base: '/',
  plugins: [tailwindcss()],
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: process.env.KESTRIN_WEB_DIST ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    target: 'es2022',
  },
});
