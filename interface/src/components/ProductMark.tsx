/** The first glyph of the wordmark, drawn in the current text colour. */
export function ProductMark({ size = 16 }: { size?: number }) {
  return (
    <svg
      className="product-mark"
      width={size}
      height={size}
      viewBox="-12.1 -26.8 172.7 172.7"
      aria-hidden="true"
      focusable="false"
    >
      <polygon fill="currentColor" fillRule="evenodd" points="0,0 118,0 118,24 71,24 71,119.08 47,119.08 47,24 0,24" />
    </svg>
  );
}
