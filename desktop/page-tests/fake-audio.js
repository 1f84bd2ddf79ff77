// A recording stand-in for the web view's audio output, installed before the
// page's scripts. window.__audio holds how many contexts were made and every
// tone scheduled: {type, freq, start, stop, gain: [[method, value, time]...],
// wired} with times on the context's clock (currentTime, set by a test).
// window.__audio.broken = true makes the next context fail to be made.
(() => {
  const A = { made: 0, tones: [], currentTime: 0, broken: false, resumed: 0 };
  class Param {
    constructor(log) { this.log = log; }
    setValueAtTime(v, t) { this.log.push(['set', v, t]); }
    exponentialRampToValueAtTime(v, t) { this.log.push(['exp', v, t]); }
    linearRampToValueAtTime(v, t) { this.log.push(['lin', v, t]); }
    set value(v) { this.log.push(['value', v, null]); }
  }
  class Context {
    constructor() {
      if (A.broken) throw new Error('no audio output');
      A.made += 1;
      this.state = 'running';
      this.destination = { kind: 'destination' };
    }
    get currentTime() { return A.currentTime; }
    resume() { A.resumed += 1; return Promise.resolve(); }
    createOscillator() {
      const tone = { type: 'sine', freqLog: [], gain: null, start: null, stop: null, wired: false };
      A.tones.push(tone);
      const osc = {
        frequency: new Param(tone.freqLog),
        start(t) { tone.start = t; },
        stop(t) { tone.stop = t; },
        connect(g) { g.owner.tone = tone; tone.gain = g.owner.log; return g; },
      };
      Object.defineProperty(osc, 'type', { set(v) { tone.type = v; }, get() { return tone.type; } });
      return osc;
    }
    createGain() {
      const owner = { log: [], tone: null };
      const ctx = this;
      return {
        owner,
        gain: new Param(owner.log),
        connect(dest) { if (dest === ctx.destination && owner.tone) owner.tone.wired = true; return dest; },
      };
    }
  }
  window.AudioContext = Context;
  window.webkitAudioContext = Context;
  window.__audio = A;
})();
