import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';
import { chunkName, messagesPlugin } from './tools/messages';

const root = import.meta.dirname;

export default defineConfig({
  plugins: [preact({ devtoolsInProd: false, prefreshEnabled: false }), messagesPlugin(root)],
  build: {
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        chunkFileNames: (chunk) => chunkName(chunk.facadeModuleId) ?? 'assets/[name]-[hash].js',
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'tools/**/*.test.ts'],
  },
});
