// Changes to the stored workspace tabs made as a page reloads.
//
// A page writes its pending tabs as it goes (pagehide), so an edit of the stored tabs made
// before a reload can be overwritten by the page that leaves. The edit is queued in the tab's
// session storage instead, and an init script applies it in the new document, before the app
// reads the tabs and after the old page wrote its own.

const KEY = 'nuvor.workspace.tabs.v1';
const JOB = 'kx-test-tabs-edit';

/**
 * Reloads `page` with the indicators of every pane of the first tab changed: those whose
 * instance id is in `remove` leave, then `add` joins at `insertAt` (the end when not given).
 */
export async function reloadWithIndicators(page, { add = [], remove = [], insertAt = null }) {
  if (!page.kxTabEdits) {
    page.kxTabEdits = true;
    await page.addInitScript(
      ([key, jobKey]) => {
        const job = sessionStorage.getItem(jobKey);
        if (!job) return;
        sessionStorage.removeItem(jobKey);
        const edit = JSON.parse(job);
        const tabs = JSON.parse(localStorage.getItem(key));
        const ws = JSON.parse(tabs.tabs[0].payloadJson);
        for (const p of Object.values(ws.panes)) {
          p.indicators = p.indicators.filter((i) => !edit.remove.includes(i.instanceId));
          p.indicators.splice(edit.insertAt ?? p.indicators.length, 0, ...edit.add);
        }
        tabs.tabs[0].payloadJson = JSON.stringify(ws);
        localStorage.setItem(key, JSON.stringify(tabs));
      },
      [KEY, JOB],
    );
  }
  await page.waitForFunction((key) => localStorage.getItem(key), KEY);
  await page.evaluate(
    ([jobKey, edit]) => sessionStorage.setItem(jobKey, JSON.stringify(edit)),
    [JOB, { add, remove, insertAt }],
  );
  await page.reload();
}
