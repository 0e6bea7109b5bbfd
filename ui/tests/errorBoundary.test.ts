import { describe, expect, it } from 'vitest';
import { errorClipboardText, errorDetailsText } from '../src/views/ErrorBoundary';

describe('error details', () => {
  const error = Object.assign(new TypeError('x is undefined'), {
    stack: 'TypeError: x is undefined\n    at View',
  });

  it('copies the name, message, stack and component stack, dropping empty lines', () => {
    expect(errorClipboardText(error, '\n    in Pane\n    in App')).toBe(
      'Nuvor UI Error: TypeError: x is undefined\nTypeError: x is undefined\n    at View\n\nComponent Stack:\n    in Pane\n    in App',
    );
    const bare = Object.assign(new Error(''), { name: '', stack: '' });
    expect(errorClipboardText(bare, null)).toBe('Nuvor UI Error: Error: Unknown error');
  });

  it('shows the details with blank lines between the parts', () => {
    expect(errorDetailsText(error, null)).toBe(
      'TypeError: x is undefined\n\nTypeError: x is undefined\n    at View',
    );
    expect(errorDetailsText(Object.assign(new Error('m'), { stack: '' }), '\n    in A')).toBe(
      'Error: m\n\nComponent Stack:\n    in A',
    );
  });
});
