// A local image for an Image drawing: only PNG, JPEG and WebP; the key is the lower-case hex
// SHA-256 of the file's bytes; the image must decode (its aspect ratio comes from it) and the
// core must store it before a drawing refers to it.

import { saveDrawingImage } from '../../core/userCommands';

export const IMAGE_TYPES: readonly string[] = ['image/png', 'image/jpeg', 'image/webp'];

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', bytes as BufferSource);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * Stores a chosen file and gives its key and aspect ratio. Fails with "type" for a file of
 * another type, and with the reason when it cannot be decoded or stored.
 */
export async function readImageFile(
  file: Blob,
  decode: (b: Blob) => Promise<{ width: number; height: number; close(): void }> = (b) =>
    createImageBitmap(b),
): Promise<{ assetKey: string; aspect: number }> {
  if (!IMAGE_TYPES.includes(file.type)) throw new Error('type');
  const bytes = new Uint8Array(await file.arrayBuffer());
  const bitmap = await decode(new Blob([bytes], { type: file.type }));
  const aspect = bitmap.width / bitmap.height;
  bitmap.close();
  if (!Number.isFinite(aspect) || aspect <= 0) throw new Error('decode');
  const assetKey = await sha256Hex(bytes);
  await saveDrawingImage(assetKey, file.type, bytes);
  return { assetKey, aspect };
}
