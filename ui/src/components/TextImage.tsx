interface TextImageProps {
  src: string;
  /** Nominal width and height of the artwork. */
  size: readonly [number, number];
  label: string;
  class?: string;
}

/** A word drawn as an image, contained in a box 13/height times its nominal width. */
export function TextImage({ src, size: [width, height], label, class: extra }: TextImageProps) {
  const boxWidth = Math.floor((width * 13) / height);
  return (
    <img
      class={extra ? `text-image ${extra}` : 'text-image'}
      src={src}
      alt={label}
      style={{ width: `${boxWidth}px`, height: `${height}px` }}
      draggable={false}
    />
  );
}
