import type { ComponentChildren } from 'preact';

/**
 * What makes a drawn element a button for the keyboard and for screen
 * readers: the button role, a place in the Tab order, and Enter or Space
 * doing what a click does. The page draws its buttons as images and boxes,
 * so native buttons would bring their own look.
 */
export function pressable(onPress: () => void) {
  return {
    role: 'button',
    tabIndex: 0,
    onClick: onPress,
    onKeyDown: (event: KeyboardEvent) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      // Space would also scroll, and a held key would repeat the press.
      event.preventDefault();
      if (!event.repeat) onPress();
    },
  } as const;
}

interface ButtonProps {
  onClick: () => void;
  children: ComponentChildren;
}

export function ButtonDark({ onClick, children }: ButtonProps) {
  return (
    <div class="button-dark" {...pressable(onClick)}>
      {children}
    </div>
  );
}

export function ButtonGD({ onClick, children }: ButtonProps) {
  return (
    <div class="button-dark button-gd" {...pressable(onClick)}>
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
      src={src}
      alt={label}
      width={width}
      height={height}
      draggable={false}
      {...pressable(onClick)}
    />
  );
}
