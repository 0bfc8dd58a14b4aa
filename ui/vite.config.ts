import { defineConfig, type Plugin } from 'vite';

// The native shell serves the page from memory under its own scheme. A classic
// deferred script avoids the CORS rules that module scripts bring to custom
// schemes and file:// pages.
function classicScript(): Plugin {
  return {
    name: 'tervane-classic-script',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml(html) {
      return html.replace(/<script type="module" crossorigin/g, '<script defer').replace(/ crossorigin/g, '');
    },
  };
}

// Every URL in the build is relative to index.html and file names stay stable.
export default defineConfig({
  base: './',
  publicDir: 'generated',
  plugins: [classicScript()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    target: 'es2020',
    rollupOptions: {
      output: {
        format: 'iife',
        entryFileNames: 'assets/index.js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
});
