// The indicator fallback worker: computes the built-in indicators over the
// simulated bars of the browser preview, one message at a time.

import { FallbackEngine } from './engine';
import type { ToWorker } from './protocol';

const engine = new FallbackEngine();
const scope = self as unknown as DedicatedWorkerGlobalScope;

scope.onmessage = (event: MessageEvent<ToWorker>) => {
  const msg = event.data;
  switch (msg.type) {
    case 'SET_BARS':
      engine.setBars(msg.sessionKey, msg.symbolId, msg.market, msg.bars);
      break;
    case 'COMPUTE': {
      const buffer = engine.compute(msg.sessionKey, msg.specs);
      scope.postMessage({ type: 'COMPUTED', reqId: msg.reqId, buffer }, [buffer]);
      break;
    }
    case 'TICK': {
      const result = engine.tick(msg.sessionKey, msg.bar, msg.isClosed);
      scope.postMessage({ type: 'TICK_RESULT', reqId: msg.reqId, ...result });
      break;
    }
    case 'CLOSE':
      engine.close(msg.sessionKey);
      break;
  }
};
