// The backend inside the desktop shell: every member is the core's command over IPC.

import type { Backend } from './backend';
import { shellChart } from './shell/shellChart';
import { shellData } from './shell/shellData';
import { shellServices } from './shell/shellServices';

export const shellBackend: Backend = {
  kind: 'shell',
  ...shellData,
  ...shellServices,
  ...shellChart,
};
