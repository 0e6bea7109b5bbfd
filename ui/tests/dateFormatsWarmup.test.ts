import { afterEach, describe, expect, it, vi } from 'vitest';
import { warmDateFormats } from '../src/worker/dateFormatsWarmup';

// The warm-up runs first thing in the bundle's start: whatever its worker does, the start goes on
// and the worker does not outlive its one message.
class StandInWorker {
  static made: StandInWorker[] = [];
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  terminated = false;
  constructor() {
    StandInWorker.made.push(this);
  }
  terminate() {
    this.terminated = true;
  }
}

afterEach(() => {
  vi.unstubAllGlobals();
  StandInWorker.made = [];
});

describe('warmDateFormats', () => {
  it('does nothing where the page has no workers', () => {
    expect(() => warmDateFormats()).not.toThrow();
  });

  it('goes on without the warm-up when the worker cannot be made', () => {
    vi.stubGlobal(
      'Worker',
      class {
        constructor() {
          throw new DOMException('blocked', 'SecurityError');
        }
      },
    );
    expect(() => warmDateFormats()).not.toThrow();
  });

  it.each([
    ['its message', (w: StandInWorker) => w.onmessage?.(new MessageEvent('message'))],
    [
      'a failure',
      (w: StandInWorker) => {
        const event = { preventDefault: vi.fn() } as unknown as ErrorEvent;
        w.onerror?.(event);
        expect(event.preventDefault).toHaveBeenCalled();
      },
    ],
  ])('ends the worker after %s', (_, end) => {
    vi.stubGlobal('Worker', StandInWorker);
    warmDateFormats();
    expect(StandInWorker.made).toHaveLength(1);
    const [worker] = StandInWorker.made;
    expect(worker.terminated).toBe(false);
    end(worker);
    expect(worker.terminated).toBe(true);
  });
});
