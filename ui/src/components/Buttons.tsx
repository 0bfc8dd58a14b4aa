import type { ComponentChildren } from 'preact';

interface ButtonProps {
  onClick: () => void;
  children: ComponentChildren;
}

export function ButtonDark({ onClick, children }: ButtonProps) {
  return (
    <div class="button-dark" role="button" onClick={onClick}>
      {children}
    </div>
  );
}

export function ButtonGD({ onClick, children }: ButtonProps) {
  return (
    <div class="button-dark button-gd" role="button" onClick={onClick}>
      {children}
    </div>
  );
}

interface ImageButtonProps {
  src: string;
  width: number;
  height: number;
  label: string;
  onClick: () => void;
  class?: string;
}

export function ImageButton({ src, width, height, label, onClick, class: extra }: ImageButtonProps) {
  return (
    <img
      class={extra ? `image-button ${extra}` : 'image-button'}
      role="button"
      src={src}
      alt={label}
      width={width}
      height={height}
      draggable={false}
      onClick={onClick}
    />
  );
}
