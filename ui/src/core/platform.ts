// Which kind of machine the page runs on, for what differs between a Mac and the others: the
// shortcut labels and the typefaces.

export function isApplePlatform(
  platform: string = typeof navigator === 'undefined'
    ? ''
    : navigator.platform || navigator.userAgent,
): boolean {
  return /Mac|iPhone|iPad/i.test(platform);
}

/**
 * Marks the document of a Mac (`data-platform="apple"`), whose style sheet then names the
 * system faces; called before the first render, so the first frame is styled once.
 */
export function applyPlatform(doc: Document, apple: boolean = isApplePlatform()): void {
  if (apple) doc.documentElement.setAttribute('data-platform', 'apple');
}
