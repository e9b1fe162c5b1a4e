declare const __APP_VERSION__: string;

interface ImportMetaEnv {
  readonly VITE_NORVA_CENTRAL_URL?: string;
  readonly VITE_NORVA_STAGING_URL?: string;
}
