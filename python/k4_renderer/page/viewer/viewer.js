"use strict";
// The sprite viewer: every object of the output folder, its sprites placed
// by their offsets over the ground tile, its animations playing, and the
// palette index under the pointer. All data is in the page itself, so it
// works opened from disk as well as served.
(function () {
  const data = JSON.parse(document.getElementById("k4-data").textContent);
  const objectsEl = document.getElementById("k4-objects");
  const scaleEl = document.getElementById("k4-scale");
  const remapEl = document.getElementById("k4-remap");
  const pointerEl = document.getElementById("k4-pointer");
  // Half the ground tile, in pixels at 1x: the tile is 64 x 32 with the origin at its centre.
  const TILE_W = 32, TILE_H = 16, MARGIN = 4, TURNTABLE_MS = 400;
  const state = { ready: false, players: {}, sprites: [], timers: [], active: null };
  window.k4 = state;

  // What the artist set survives a reload (a re-render under --serve
  // reloads the page): the enlargement, remapping, each player and where
  // the page was scrolled to, for this tab.
  const SAVED_KEY = `k4-page:${location.pathname}`;
  function saved() {
    try {
      return JSON.parse(sessionStorage.getItem(SAVED_KEY)) || {};
    } catch (e) {
      return {};
    }
  }
  function save() {
    const players = {};
    for (const [name, p] of Object.entries(state.players)) {
      players[name] = { row: p.row, frame: p.frame, playing: p.playing };
    }
    try {
      sessionStorage.setItem(SAVED_KEY, JSON.stringify({
        scale: scaleEl.value, remap: remapEl.checked, scrollY: window.scrollY, players }));
    } catch (e) {
      // Storage refused (a private window, say): the page still works.
    }
  }
  const restored = saved();
  if (restored.scale && [...scaleEl.options].some((o) => o.value === restored.scale)) scaleEl.value = restored.scale;
  remapEl.checked = !!restored.remap;

  function colourOf(index) {
    if (remapEl.checked && data.remap[index]) {
      return data.remap[index];
    }
    return data.palette[index];
  }

  function paint(sprite) {
    const ctx = sprite.canvas.getContext("2d");
    const image = ctx.createImageData(sprite.w, sprite.h);
    for (let i = 0; i < sprite.w * sprite.h; i++) {
      const k = sprite.indices[i];
      if (k === 0) continue;  // index 0 is transparent
      const c = colourOf(k);
      image.data[4 * i] = c[0];
      image.data[4 * i + 1] = c[1];
      image.data[4 * i + 2] = c[2];
      image.data[4 * i + 3] = 255;
    }
    ctx.putImageData(image, 0, 0);
  }

  async function inflate(base64) {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate"));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  // A sprite as an engine gets it, cut from the sheet's palette indices: a
  // trimmed frame on its source (the shared canvas), when it has one.
  function makeSprite(object, sheet, name) {
    const frame = object.meta.frames[name];
    const r = frame.frame;
    const at = frame.trimmed ? frame.spriteSourceSize : { x: 0, y: 0 };
    const w = frame.trimmed ? frame.sourceSize.w : r.w, h = frame.trimmed ? frame.sourceSize.h : r.h;
    const indices = new Uint8Array(w * h);
    for (let y = 0; y < r.h; y++) {
      const from = (r.y + y) * object.sheet.w + r.x;
      indices.set(sheet.subarray(from, from + r.w), (at.y + y) * w + at.x);
    }
    return { object: object.name, name, w, h, x: frame.offset.x - at.x, y: frame.offset.y - at.y, indices,
             shared: !!frame.trimmed };
  }

  function canvasFor(sprite) {
    const canvas = document.createElement("canvas");
    canvas.width = sprite.w;
    canvas.height = sprite.h;
    canvas.dataset.object = sprite.object;
    canvas.dataset.sprite = sprite.name;
    if (sprite.shared) canvas.classList.add("shared");
    canvas.title = sprite.name;
    const drawn = { ...sprite, canvas };
    state.sprites.push(drawn);
    paint(drawn);
    canvas.addEventListener("mousemove", (e) => point(drawn, e));
    canvas.addEventListener("mouseleave", () => { pointerEl.textContent = ""; });
    return canvas;
  }

  function point(sprite, e) {
    const rect = sprite.canvas.getBoundingClientRect();
    const px = Math.min(sprite.w - 1, Math.floor((e.clientX - rect.left) * sprite.w / rect.width));
    const py = Math.min(sprite.h - 1, Math.floor((e.clientY - rect.top) * sprite.h / rect.height));
    const index = sprite.indices[py * sprite.w + px];
    pointerEl.textContent = "";
    const where = `${sprite.object} / ${sprite.name} (${px}, ${py}): `;
    if (index === 0) {
      pointerEl.textContent = where + "transparent";
      return;
    }
    const c = colourOf(index);
    const swatch = document.createElement("span");
    swatch.className = "swatch";
    swatch.style.background = `rgb(${c[0]}, ${c[1]}, ${c[2]})`;
    pointerEl.append(where + `index ${index}, rgb(${c[0]}, ${c[1]}, ${c[2]}) `, swatch);
  }

  // A stage: the ground tile about the projected origin, and sprites placed
  // by their offsets, enlarged `scale` times.
  function stage(sprites, scale) {
    let minX = -TILE_W, minY = -TILE_H, maxX = TILE_W, maxY = TILE_H;
    for (const s of sprites) {
      minX = Math.min(minX, s.x); minY = Math.min(minY, s.y);
      maxX = Math.max(maxX, s.x + s.w); maxY = Math.max(maxY, s.y + s.h);
    }
    minX -= MARGIN; minY -= MARGIN; maxX += MARGIN; maxY += MARGIN;
    const el = document.createElement("div");
    el.className = "stage";
    el.style.width = `${(maxX - minX) * scale}px`;
    el.style.height = `${(maxY - minY) * scale}px`;
    el.dataset.originX = String(-minX * scale);
    el.dataset.originY = String(-minY * scale);
    el.dataset.scale = String(scale);
    const tile = document.createElement("canvas");
    tile.className = "tile";
    tile.width = (maxX - minX) * scale;
    tile.height = (maxY - minY) * scale;
    tile.style.left = "0px";
    tile.style.top = "0px";
    const g = tile.getContext("2d");
    const ox = -minX * scale, oy = -minY * scale;
    g.strokeStyle = "rgba(255, 255, 255, 0.6)";
    g.lineWidth = 1;
    g.beginPath();
    g.moveTo(ox - TILE_W * scale, oy);
    g.lineTo(ox, oy - TILE_H * scale);
    g.lineTo(ox + TILE_W * scale, oy);
    g.lineTo(ox, oy + TILE_H * scale);
    g.closePath();
    g.stroke();
    el.append(tile);
    const canvases = sprites.map((s) => {
      const c = canvasFor(s);
      c.style.left = `${(s.x - minX) * scale}px`;
      c.style.top = `${(s.y - minY) * scale}px`;
      c.style.width = `${s.w * scale}px`;
      c.style.height = `${s.h * scale}px`;
      el.append(c);
      return c;
    });
    return { el, canvases };
  }

  // A stage with its sprite's full name below it, never over its pixels.
  function figure(sprite, scale) {
    const fig = document.createElement("figure");
    const { el } = stage([sprite], scale);
    const caption = document.createElement("figcaption");
    caption.textContent = sprite.name;
    caption.style.maxWidth = el.style.width;
    fig.append(el, caption);
    return fig;
  }

  // Every sprite, a row per (clip, direction) in play order, or the views
  // in a row and the silhouette below.
  function allSprites(object, byName, scale) {
    const all = document.createElement("div");
    all.className = "all";
    const meta = object.meta;
    const names = Object.keys(meta.frames);
    const rows = meta.animations ? Object.entries(meta.animations)
      : [["views", names.filter((n) => n !== "silhouette")]];
    const listed = new Set(rows.flatMap(([, row]) => row));
    const rest = names.filter((n) => !listed.has(n));
    if (rest.length) rows.push([meta.animations ? "other" : "silhouette", rest]);
    for (const [row, members] of rows) {
      const heading = document.createElement("h3");
      heading.textContent = row;
      const line = document.createElement("div");
      line.className = "row sequence";
      line.dataset.row = row;
      for (const n of members) line.append(figure(byName[n], scale));
      all.append(heading, line);
    }
    return all;
  }

  // The object's animations (rows of frames with durations), or its views
  // as a turntable.
  function sequences(object) {
    const meta = object.meta;
    if (meta.animations) {
      return Object.entries(meta.animations).map(([row, names]) => ({
        row, names, durations: names.map((n) => meta.frames[n].duration || 100) }));
    }
    const views = Object.keys(meta.frames).filter((n) => n !== "silhouette");
    return [{ row: "turntable", names: views, durations: views.map(() => TURNTABLE_MS) }];
  }

  function player(object, spritesByName, scale, section, kept) {
    const all = sequences(object);
    const controls = document.createElement("div");
    controls.className = "controls";
    const label = document.createElement("label");
    label.textContent = "Direction ";
    const select = document.createElement("select");
    select.className = "direction";
    select.setAttribute("aria-label", `${object.name}: clip and direction`);
    for (const seq of all) select.append(new Option(seq.row, seq.row));
    label.append(select);
    const back = document.createElement("button");
    back.className = "back";
    back.textContent = "\u25c0 Back";
    back.setAttribute("aria-label", `${object.name}: previous frame`);
    const play = document.createElement("button");
    play.className = "play";
    const step = document.createElement("button");
    step.className = "step";
    step.textContent = "Step \u25b6";
    step.setAttribute("aria-label", `${object.name}: next frame`);
    const readout = document.createElement("span");
    readout.className = "frame-info";
    readout.setAttribute("aria-live", "polite");
    controls.append(label, back, play, step, readout);
    section.append(controls);
    const holder = document.createElement("div");
    holder.className = "row player";
    section.append(holder);
    const start = kept && all.some((s) => s.row === kept.row) ? kept : null;
    const info = { row: start ? start.row : all[0].row, frame: 0, playing: start ? start.playing : true,
                   shown: all[0].names[0], frames: 0 };
    state.players[object.name] = info;
    let current = null, timer = null;

    function build(frame) {
      const seq = all.find((s) => s.row === select.value) || all[0];
      holder.textContent = "";
      current = { seq, ...stage(seq.names.map((n) => spritesByName[n]), scale) };
      holder.append(current.el);
      info.row = seq.row;
      info.frame = -1;
      show(frame);
    }
    function show(k) {
      const seq = current.seq;
      const n = seq.names.length;
      info.frame = ((k % n) + n) % n;
      info.shown = seq.names[info.frame];
      info.frames += 1;
      current.canvases.forEach((c, i) => { c.style.visibility = i === info.frame ? "visible" : "hidden"; });
      readout.textContent = `frame ${info.frame + 1} of ${n}, ${seq.durations[info.frame]} ms`;
    }
    function tick() {
      clearTimeout(timer);
      if (!info.playing) return;
      timer = setTimeout(() => { show(info.frame + 1); tick(); }, current.seq.durations[info.frame]);
    }
    function labelPlay() {
      play.textContent = info.playing ? "Pause" : "Play";
      play.setAttribute("aria-label", `${object.name}: ${info.playing ? "pause" : "play"}`);
    }
    const actions = {
      toggle() { info.playing = !info.playing; labelPlay(); tick(); save(); },
      step(by) { info.playing = false; labelPlay(); clearTimeout(timer); show(info.frame + by); save(); },
      direction(by) {
        const k = (select.selectedIndex + by + select.options.length) % select.options.length;
        select.selectedIndex = k;
        build(0); tick(); save();
      },
    };
    const activate = () => { state.active = actions; };
    select.addEventListener("change", () => { activate(); build(0); tick(); save(); });
    play.addEventListener("click", () => { activate(); actions.toggle(); });
    back.addEventListener("click", () => { activate(); actions.step(-1); });
    step.addEventListener("click", () => { activate(); actions.step(1); });
    select.value = info.row;
    build(start ? start.frame : 0);
    labelPlay();
    tick();
    if (!state.active) state.active = actions;
    state.timers.push(() => clearTimeout(timer));
  }

  function metadata(object) {
    const meta = object.meta.meta;
    const dl = document.createElement("dl");
    dl.className = "meta";
    const rows = [
      ["source", meta.source], ["sheet", `${meta.size.w} x ${meta.size.h} px, ${Object.keys(object.meta.frames).length} sprites`],
      ["units per tile", meta.units_per_tile], ["canvas", meta.canvas], ["dither", meta.dither],
      ["instruction set", meta.isa],
      ["render time", object.render_seconds === null ? undefined : `${object.render_seconds} s (this run)`],
    ];
    if (meta.clips) {
      rows.push(["clips", meta.clips.map((c) => `${c.name} (${c.duration} ms, ${c.frames} frames)`).join(", ")]);
    }
    for (const [k, v] of rows) {
      if (v === undefined || v === null) continue;
      const dt = document.createElement("dt");
      dt.textContent = k;
      const dd = document.createElement("dd");
      dd.textContent = String(v);
      dl.append(dt, dd);
    }
    return dl;
  }

  async function show(object, scale, kept) {
    const section = document.createElement("section");
    section.className = "object";
    section.dataset.object = object.name;
    const title = document.createElement("h2");
    title.textContent = object.name;
    const warnings = (object.meta && object.meta.meta.warnings) || [];
    if (warnings.length) {
      const mark = document.createElement("span");
      mark.className = "warning-mark";
      mark.textContent = "\u26a0";
      mark.title = warnings.join("\n");
      title.append(mark);
    }
    if (object.draft) {
      // A preview under --watch: the exact render replaces it.
      section.classList.add("draft");
      const mark = document.createElement("span");
      mark.className = "draft-mark";
      mark.textContent = "draft";
      mark.title = "A quick preview (4 occlusion rays, not 32); the exact render follows";
      title.append(mark);
    }
    section.append(title);
    objectsEl.append(section);
    if (object.error) {
      const e = document.createElement("div");
      e.className = "error";
      e.textContent = object.error;
      section.append(e);
    }
    if (!object.meta) return;
    section.append(metadata(object));
    if (warnings.length) {
      const w = document.createElement("div");
      w.className = "warnings";
      w.textContent = warnings.join("\n");
      section.append(w);
    }
    const sheet = await inflate(object.sheet.data);
    const byName = {};
    for (const name of Object.keys(object.meta.frames)) byName[name] = makeSprite(object, sheet, name);
    player(object, byName, scale, section, kept[object.name]);
    const ones = document.createElement("div");
    ones.className = "ones";
    for (const s of Object.values(byName)) ones.append(canvasFor(s));
    section.append(ones);
    section.append(allSprites(object, byName, scale));
  }

  // Players keep their direction, frame and pause across a redraw (a new
  // enlargement) as across a reload.
  async function render(kept) {
    state.ready = false;
    state.timers.forEach((stop) => stop());
    state.timers = [];
    state.sprites = [];
    state.players = {};
    state.active = null;
    objectsEl.textContent = "";
    const scale = Number(scaleEl.value);
    if (!data.objects.length) objectsEl.textContent = "No sprites here yet.";
    for (const object of data.objects) await show(object, scale, kept || {});
    state.ready = true;
    document.body.dataset.ready = "1";
  }

  function keptPlayers() {
    const kept = {};
    for (const [name, p] of Object.entries(state.players)) kept[name] = { row: p.row, frame: p.frame, playing: p.playing };
    return kept;
  }

  scaleEl.addEventListener("change", async () => { await render(keptPlayers()); save(); });
  remapEl.addEventListener("change", () => { state.sprites.forEach(paint); save(); });
  window.addEventListener("scroll", () => { if (state.ready) save(); }, { passive: true });
  // Space plays or pauses the player last used (the first one before any),
  // the left and right arrows step it, up and down change its direction.
  document.addEventListener("keydown", (e) => {
    const target = e.target;
    if (!state.active || e.altKey || e.ctrlKey || e.metaKey) return;
    if (target instanceof HTMLSelectElement || target instanceof HTMLInputElement) return;
    const keys = { " ": () => state.active.toggle(), ArrowLeft: () => state.active.step(-1),
                   ArrowRight: () => state.active.step(1), ArrowUp: () => state.active.direction(-1),
                   ArrowDown: () => state.active.direction(1) };
    if (keys[e.key]) {
      e.preventDefault();
      keys[e.key]();
    }
  });

  // Served by k4-render --serve: reload when a re-render lands.
  if (location.protocol === "http:" || location.protocol === "https:") {
    setInterval(async () => {
      try {
        const r = await fetch("/__k4/version", { cache: "no-store" });
        if (r.ok && (await r.text()).trim() !== String(data.version)) {
          save();
          location.reload();
        }
      } catch (e) {
        // The server is gone: keep showing what is here.
      }
    }, 500);
  }
  render(restored.players || {}).then(() => {
    if (restored.scrollY) window.scrollTo(0, restored.scrollY);
  });
})();
