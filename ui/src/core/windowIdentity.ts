// Each window's id: the "windowId" query parameter of its address, or "main".

export function currentWindowId(
  search: string = typeof location === 'undefined' ? '' : location.search,
): string {
  return new URLSearchParams(search).get('windowId') || 'main';
}
