// Opens the real page in Debian's Chromium, served with the window's content
// policy, with the recording fake bridge in place and the page's clock under
// the test's control.
'use strict';
const path = require('path');
const fs = require('fs');
const { chromium } = require('playwright-core');
const { start } = require('./server');

const OUT = path.join(__dirname, 'out');
const FAKE = path.join(__dirname, 'fake-bridge.js');
const AUDIO = path.join(__dirname, 'fake-audio.js');
const CHROMIUM = process.env.VQ_CHROMIUM || '/usr/bin/chromium';

// Start-up time of every page: 10:00 local on the fake shell's "today".
const START = '2025-06-14T10:00:00';

let browser = null;
let served = null;

async function setUp() {
  served = await start();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

async function tearDown() {
  if (browser) await browser.close();
  if (served) served.server.close();
}

// A volume as the shell lists it; fields not given take plain drive values.
function vol(id, name, more = {}) {
  return { mount: `/media/${name}`, name: `${name} (/media/${name})`, fs: 'ext4', free: 900e9, total: 1000e9,
    read_only: false, internal: false, bus: 'Removable', media: null, card: null, id, ...more };
}

function cardInfo(more = {}) {
  return { bytes: 64e9, camera: 'ARRI (ALEXA 35)', copies: 0, empty: false, failed_checks: [], files: 412,
    fingerprint: '0123456789abcdef', min_copies: 2, offloads: [], roll: null, safe: false, size: '64.0 GB', ...more };
}

// setup: tables for the fake bridge (replies, rejects, rules, hold, picks).
// Settings default to a set project so the sheet does not open by itself.
// beforeLoad(page) runs before the page is loaded (routes, listeners).
async function open(setup = {}, { time = START, width = 1180, height = 780, settle = true, beforeLoad = null } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, timezoneId: 'UTC' });
  // The page's time stands still at `time` unless a test runs it forward.
  // The clock is set on the context before any page exists: the calls are
  // then only recorded, and the page replays them when it loads, so it starts
  // paused at exactly `time` however long the machine takes between the two
  // calls. (Played live in an open page, the pause would lie in the past once
  // more than the gap between them had passed.)
  const t0 = new Date(time + 'Z').getTime();
  await context.clock.install({ time: t0 });
  await context.clock.pauseAt(t0);
  const page = await context.newPage();
  const s = JSON.parse(JSON.stringify(setup));
  s.replies = s.replies || {};
  if (!('settings_load' in s.replies)) s.replies.settings_load = { project: 'SHOW' };
  await page.addInitScript(v => { window.__fakeSetup = v; }, s);
  await page.addInitScript({ path: FAKE });
  await page.addInitScript({ path: AUDIO });
  if (beforeLoad) await beforeLoad(page);
  await page.goto(served.url);
  if (settle) await tick(page, 0);
  return page;
}

async function close(page) {
  await page.context().close();
}

// Runs the page's clock forward, letting every timer and promise due run.
async function tick(page, ms) {
  await page.clock.runFor(ms);
  await page.evaluate(() => new Promise(r => queueMicrotask(r)));
}

// Waits for something outside the page's clock (a request reaching the
// test's route, a promise of the page) with a bound generous enough for the
// busiest machine; fails naming what never happened.
async function until(cond, what, bound = 60000) {
  const end = Date.now() + bound;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`waited ${bound / 1000} s: ${what}`);
    await new Promise(r => setTimeout(r, 20));
  }
}

const fake = (page, fn, arg) => page.evaluate(fn, arg);
const callsOf = (page, cmd) => page.evaluate(c => window.__fake.of(c), cmd);
const setReply = (page, cmd, value) => page.evaluate(([c, v]) => { window.__fake.replies[c] = v; }, [cmd, value]);
const setVolumes = (page, list) => setReply(page, 'volumes', list);
// Plays one of the window's events to the page.
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);

// Page errors and content-policy violations: none are expected in any test.
async function problems(page) {
  return page.evaluate(() => [...window.__fake.violations, ...window.__fake.errors]);
}

async function shot(page, name) {
  fs.mkdirSync(OUT, { recursive: true });
  const file = path.join(OUT, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

module.exports = { setUp, tearDown, open, close, tick, until, fake, callsOf, setReply, setVolumes, emit, problems, shot, vol, cardInfo, START };
