/** The product mark: a stylised "N" inside a rounded square. */
export function BrandMark() {
  return (
    <svg viewBox="0 0 32 32" width="32" height="32" aria-hidden="true" class="brand-mark">
      <rect x="1" y="1" width="30" height="30" rx="8" fill="#2f6fe4" />
      <path d="M10 23V9l12 14V9" fill="none" stroke="#ffffff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}
