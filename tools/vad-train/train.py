#!/usr/bin/python3
"""Trains the voice activity network's 4585-byte parameter table.

The network is the engine's: 42 features -> 24 tanh units -> a 24-unit gated recurrent layer
(sigmoid gates, rectified candidate computed from the reset state) -> one sigmoid output. Its
memory starts from zero every 150 frames (gain controller 2 resets the detector every 1.5 s) and
on every silent frame, and training does the same. Every weight and bias is stored as a signed
byte divided by 256, so they are kept within [-128/256, 127/256] throughout and the last epochs
train through the rounding (straight-through).

The features come from the engine's own extractor (kalmet_vad_features, run on each clip), so
the network is trained on exactly what it sees in the engine. The validation set (its own
voices and languages) chooses the epoch kept and calibrates the output bias (the most speech
above 0.9 with at most --false-alarm-budget of the noise frames above it); the test set is not
read here. Afterwards the quantised table is run by the C++ network on validation clips and
compared with this script's own evaluation of the same table.

    train.py --data TRAIN --validation VALIDATION \
             --features-tool build/release/libs/kalmet-agc2/kalmet_vad_features \
             --table OUT.bin --source libs/kalmet-agc2/src/rnn_vad/trained_weights.cpp \
             [--init-table START.bin]

The folders are made by make_data.py --set train and --set validation. --init-table starts
from a table trained before instead of random weights. Training uses 3 threads at most
(--threads).
"""
import argparse
import os
import random
import subprocess
import sys
import time

import numpy as np

os.environ.setdefault("OMP_NUM_THREADS", "3")
import torch  # noqa: E402

FEATURES = 42
UNITS = 24
RESET_FRAMES = 150
TABLE_SIZE = 4585
LO, HI = -128 / 256, 127 / 256
SOURCE = "libs/kalmet-agc2/src/rnn_vad/trained_weights.cpp"


# ------------------------------------------------------------------------------------ data


def load_clips(data_dir, tool, processes=3):
    names = []
    with open(os.path.join(data_dir, "clips.tsv")) as f:
        next(f)
        for line in f:
            names.append(line.split("\t")[0])
    todo = [n for n in names if not os.path.exists(os.path.join(data_dir, n + ".feat"))]
    # A few runs of the tool at a time (three at most), each taking many IN OUT pairs.
    running = []
    for i in range(0, len(todo), 32):
        args = [tool, "features"]
        for n in todo[i:i + 32]:
            args += [os.path.join(data_dir, n + ".f32"), os.path.join(data_dir, n + ".feat.part")]
        running.append((subprocess.Popen(args), todo[i:i + 32]))
        while len(running) >= min(processes, 3) or (i + 32 >= len(todo) and running):
            proc, done = running.pop(0)
            if proc.wait() != 0:
                sys.exit("the feature tool failed")
            for n in done:  # only complete files count, so an interrupted run starts again cleanly
                os.replace(os.path.join(data_dir, n + ".feat.part"), os.path.join(data_dir, n + ".feat"))
    clips = []
    for n in names:
        feat = np.fromfile(os.path.join(data_dir, n + ".feat"), dtype="<f4").reshape(-1, FEATURES + 1)
        lab = np.fromfile(os.path.join(data_dir, n + ".lab"), dtype=np.uint8)
        t = min(len(feat), len(lab))
        clips.append((os.path.join(data_dir, n), feat[:t], lab[:t]))
    return clips


def chunks(clips, rng):
    """Cuts every clip where the detector would be reset, with a random phase per clip.
    Returns features [N, 150, 42], silence [N, 150], labels [N, 150] (-1: padding)."""
    xs, ss, ls = [], [], []
    for _, feat, lab in clips:
        t = len(lab)
        start = -rng.randrange(RESET_FRAMES)
        while start < t:
            a, b = max(start, 0), min(start + RESET_FRAMES, t)
            n = b - a
            x = np.zeros((RESET_FRAMES, FEATURES), np.float32)
            s = np.zeros(RESET_FRAMES, np.float32)
            y = np.full(RESET_FRAMES, -1, np.int8)
            x[:n] = feat[a:b, :FEATURES]
            s[:n] = feat[a:b, FEATURES]
            y[:n] = lab[a:b].astype(np.int8)
            xs.append(x)
            ss.append(s)
            ls.append(y)
            start += RESET_FRAMES
    return np.stack(xs), np.stack(ss), np.stack(ls)


# ----------------------------------------------------------------------------------- model


def quantised(w):
    """Rounding to the stored bytes on the way forward, the identity on the way back."""
    q = torch.clamp(torch.round(w * 256), -128, 127) / 256
    return w + (q - w).detach()


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        u = lambda *shape, s=0.3: torch.nn.Parameter((torch.rand(*shape) * 2 - 1) * s)  # noqa: E731
        self.w_in = u(UNITS, FEATURES, s=0.15)
        self.b_in = u(UNITS, s=0.1)
        self.w_gru = u(3, UNITS, UNITS)  # gate, output, input
        self.u_gru = u(3, UNITS, UNITS)  # gate, output, state
        self.b_gru = u(3, UNITS, s=0.1)
        self.w_out = u(UNITS)
        self.b_out = u(1, s=0.1)
        self.quantise = False

    def params(self):
        ps = [self.w_in, self.b_in, self.w_gru, self.u_gru, self.b_gru, self.w_out, self.b_out]
        return [quantised(p) for p in ps] if self.quantise else ps

    def forward(self, x, silence):
        """x [B, T, 42], silence [B, T] -> probabilities [B, T]; memory zero at t = 0."""
        w_in, b_in, w_gru, u_gru, b_gru, w_out, b_out = self.params()
        a = torch.tanh(x @ w_in.T + b_in)  # [B, T, 24]
        # The input part of the three gates, one tensor per frame and gate (slicing one big
        # tensor per frame would make the backward pass quadratic in the sequence length).
        uz, ur, uc = (m.T for m in u_gru.unbind(0))
        gz, gr, gc = ((a @ w.T + b).unbind(1) for w, b in zip(w_gru.unbind(0), b_gru.unbind(0)))
        keeps = (1 - silence).unbind(1)
        h = torch.zeros(x.shape[0], UNITS)
        out = []
        for t in range(x.shape[1]):
            z = torch.sigmoid(gz[t] + h @ uz)
            r = torch.sigmoid(gr[t] + h @ ur)
            c = torch.relu(gc[t] + (h * r) @ uc)
            h = (1 - z) * c + z * h
            keep = keeps[t].unsqueeze(1)
            h = h * keep  # a silent frame clears the memory (and its output is 0)
            out.append((h @ w_out + b_out) * keep.squeeze(1))
        logits = torch.stack(out, 1)
        return torch.sigmoid(logits) * (1 - silence), logits

    def clamp_(self):
        with torch.no_grad():
            for p in self.parameters():
                p.clamp_(LO, HI)


# ----------------------------------------------------------------------------------- table


def to_table(net):
    """The stored bytes, in the engine's storage order."""
    q = lambda t: np.clip(np.round(t.detach().numpy().astype(np.float64) * 256), -128, 127).astype(np.int8)  # noqa
    parts = [
        q(net.b_in),                                   # input bias: output o
        q(net.w_in).T.reshape(-1),                     # input weights: input n, output o at n*24 + o
        q(net.b_gru).reshape(-1),                      # GRU bias: g*24 + o
        q(net.w_gru).transpose(2, 0, 1).reshape(-1),   # input n, gate g, output o at n*72 + g*24 + o
        q(net.u_gru).transpose(2, 0, 1).reshape(-1),   # state n, gate g, output o
        q(net.b_out).reshape(-1),
        q(net.w_out).reshape(-1),
    ]
    table = np.concatenate(parts)
    assert table.size == TABLE_SIZE, table.size
    return table


def from_table(net, table):
    """The inverse of to_table: the network of a stored table."""
    w = torch.from_numpy(table.astype(np.float32) / 256)
    with torch.no_grad():
        net.b_in.copy_(w[0:24])
        net.w_in.copy_(w[24:1032].reshape(FEATURES, UNITS).T)
        net.b_gru.copy_(w[1032:1104].reshape(3, UNITS))
        net.w_gru.copy_(w[1104:2832].reshape(UNITS, 3, UNITS).permute(1, 2, 0))
        net.u_gru.copy_(w[2832:4560].reshape(UNITS, 3, UNITS).permute(1, 2, 0))
        net.b_out.copy_(w[4560:4561])
        net.w_out.copy_(w[4561:4585])


def tanh_table():
    t = np.round(np.tanh(0.04 * np.arange(201)) * 1e6) / 1e6
    t[70], t[170] = 0.992631, 0.999997
    t[190:] = 1.0
    return t.astype(np.float32)


TANH = tanh_table()


def tanh_approx(x):
    x = np.asarray(x, np.float32)
    a = np.abs(x)
    i = np.minimum((np.float32(25) * a + np.float32(0.5)).astype(np.int64), 200)
    y = TANH[i]
    d = a + i.astype(np.float32) * np.float32(-0.04)
    r = (np.float32(1) - d * y) * ((np.float32(1) - y * y) * d) + y
    r = np.where(x < 0, -r, r)
    return np.where(x >= 8, 1, np.where(x <= -8, -1, r)).astype(np.float32)


def sigmoid_approx(x):
    v = np.float32(0.5) * np.asarray(x, np.float32)
    return np.where(v >= 8, 1, np.where(v <= -8, 0, np.float32(0.5) * tanh_approx(v) + np.float32(0.5))).astype(np.float32)


def table_probabilities(table, feat):
    """The network of the table over one clip's features, with the wrapper's reset schedule
    (memory cleared before the 150th frame and every 150 frames after)."""
    w = table.astype(np.float32) / np.float32(256)
    b_in, w_in = w[0:24], w[24:1032].reshape(FEATURES, UNITS).T
    b_gru = w[1032:1104].reshape(3, UNITS)
    w_gru = w[1104:2832].reshape(UNITS, 3, UNITS).transpose(1, 2, 0)
    u_gru = w[2832:4560].reshape(UNITS, 3, UNITS).transpose(1, 2, 0)
    b_out, w_out = w[4560], w[4561:4585]
    h = np.zeros(UNITS, np.float32)
    out = np.zeros(len(feat), np.float32)
    for t in range(len(feat)):
        if (t + 1) % RESET_FRAMES == 0:
            h[:] = 0
        if feat[t, FEATURES] > 0.5:
            h[:] = 0
            continue
        a = tanh_approx(b_in + w_in @ feat[t, :FEATURES])
        z = sigmoid_approx(b_gru[0] + w_gru[0] @ a + u_gru[0] @ h)
        r = sigmoid_approx(b_gru[1] + w_gru[1] @ a + u_gru[1] @ h)
        c = np.maximum(b_gru[2] + w_gru[2] @ a + u_gru[2] @ (h * r), 0)
        h = (1 - z) * c + z * h
        out[t] = sigmoid_approx(b_out + w_out @ h)
    return out


def write_source(path, table, seed, command):
    words, lines = command.split(" "), [""]
    for w in words:  # the command, wrapped for the comment
        if lines[-1] and len(lines[-1]) + len(w) > 90:
            lines.append("    ")
        lines[-1] += ("" if not lines[-1].strip() else " ") + w
    command = "\n//   ".join(lines)
    rows = []
    for i in range(0, len(table), 16):
        rows.append("    " + ", ".join(str(int(v)) for v in table[i:i + 16]) + ",")
    with open(path, "w") as f:
        f.write(f"""// The voice activity network's trained parameters: 4585 signed bytes (value / 256) in storage
// order (input layer bias and weights, recurrent layer bias, input and recurrent weights, output
// layer bias and weights). Generated by tools/vad-train/train.py (seed {seed}) from the material
// of tools/vad-train/make_data.py; do not edit by hand. To make it again:
//   {command}
#include "kalmet_agc2/rnn_vad/rnn.h"

namespace kalmet::agc2::rnn_vad {{

namespace {{
constexpr std::int8_t kTrainedTable[kWeightTableSize] = {{
{chr(10).join(rows)}
}};
}}  // namespace

std::span<const std::int8_t> trained_weights() {{ return kTrainedTable; }}

}}  // namespace kalmet::agc2::rnn_vad
""")


# -------------------------------------------------------------------------------- training


def scores(p, y):
    speech, noise = p[y == 1], p[y == 0]
    return (float((speech > 0.9).mean()) if speech.size else 0.0,
            float((noise > 0.9).mean()) if noise.size else 0.0)


def run_epoch(net, opt, x, s, y, batch, train, rng, noise_weight):
    order = np.arange(len(x))
    if train:
        rng.shuffle(order)
    total, probs = 0.0, []
    for i in range(0, len(order), batch):
        idx = order[i:i + batch]
        xb, sb, yb = torch.from_numpy(x[idx]), torch.from_numpy(s[idx]), torch.from_numpy(y[idx])
        with torch.set_grad_enabled(train):
            p, logit = net(xb, sb)
            scored = ((yb == 0) | (yb == 1)) & (sb < 0.5)
            target = (yb == 1).float()
            weight = torch.where(yb == 1, torch.tensor(1.0), torch.tensor(noise_weight)) * scored.float()
            pc = p.clamp(1e-6, 1 - 1e-6)
            loss = -(weight * (target * torch.log(pc) + (1 - target) * torch.log(1 - pc))).sum() / weight.sum()
        if train:
            opt.zero_grad()
            loss.backward()
            opt.step()
            net.clamp_()
        total += float(loss) * len(idx)
        if not train:
            probs.append(logit.detach().numpy())
    return total / len(order), (np.concatenate(probs) if probs else None)


def calibrate(net, vx, vs, vy, budget):
    """Sets the output bias byte for the most validation speech above 0.9 while at most
    `budget` of the validation noise frames are. The bias acts only on the output, so the
    network runs once and each candidate byte is a shift of its logits."""
    net.quantise = True
    with torch.no_grad():
        _, logit = net(torch.from_numpy(vx), torch.from_numpy(vs))
    logit = logit.numpy()
    b_now = float(torch.clamp(torch.round(net.b_out * 256), -128, 127)) / 256
    mask = vs < 0.5
    best = None
    for byte in range(-128, 128):
        p = 1 / (1 + np.exp(-(logit - b_now + byte / 256)))
        hit, false_alarm = scores(p[mask], vy[mask])
        if false_alarm <= budget and (best is None or hit > best[1]):
            best = (byte, hit, false_alarm)
    if best is not None:
        with torch.no_grad():
            net.b_out.fill_(best[0] / 256)
        print(f"output bias {best[0]}/256: validation speech>0.9 {100 * best[1]:.1f}% "
              f"noise>0.9 {100 * best[2]:.2f}%", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True, action="append", help="a folder of training clips (repeatable)")
    ap.add_argument("--validation", required=True, help="the folder of validation clips")
    ap.add_argument("--init-table", help="start from this table instead of random weights")
    ap.add_argument("--lr", type=float, default=5e-3)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--features-tool", required=True)
    ap.add_argument("--table", required=True, help="the quantised table, 4585 bytes")
    ap.add_argument("--source", help="the C++ source file to write the table into")
    ap.add_argument("--seed", type=int, default=4503)
    ap.add_argument("--epochs", type=int, default=30)
    ap.add_argument("--qat-epochs", type=int, default=8)
    ap.add_argument("--batch", type=int, default=1024)
    ap.add_argument("--from-table", help="skip training: calibrate and export this table")
    ap.add_argument("--false-alarm-budget", type=float, default=0.02,
                    help="share of validation noise frames the calibrated output may mark above 0.9")
    ap.add_argument("--noise-weight", type=float, default=0.75,
                    help="weight of noise frames in the loss (speech frames: 1)")
    a = ap.parse_args()

    torch.set_num_threads(min(a.threads, 3))
    torch.manual_seed(a.seed)
    rng = random.Random(a.seed)
    nrng = np.random.default_rng(a.seed)

    train = [c for d in a.data for c in load_clips(d, a.features_tool, a.threads)]
    rng.shuffle(train)
    val = load_clips(a.validation, a.features_tool, a.threads)
    vx, vs, vy = chunks(val, random.Random(a.seed + 1))
    print(f"{len(train)} training clips, {len(val)} validation clips", file=sys.stderr)

    net = Net()
    if a.init_table:
        from_table(net, np.fromfile(a.init_table, dtype=np.int8))
    opt = torch.optim.Adam(net.parameters(), lr=a.lr)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, max(a.epochs, 1), eta_min=min(5e-4, a.lr / 2))
    best, best_state = None, None
    if a.from_table:  # only calibrate and export a table trained before
        from_table(net, np.fromfile(a.from_table, dtype=np.int8))
        a.epochs = a.qat_epochs = 0
        best_state = {k: v.clone() for k, v in net.state_dict().items()}
    for epoch in range(a.epochs + a.qat_epochs):
        if epoch == a.epochs:
            net.quantise = True
            opt = torch.optim.Adam(net.parameters(), lr=3e-4)
            best = None  # from now on only quantised networks compete
        t0 = time.time()
        x, s, y = chunks(train, rng)
        loss, _ = run_epoch(net, opt, x, s, y, a.batch, True, nrng, a.noise_weight)
        if epoch < a.epochs:
            sched.step()
        vloss, vlogit = run_epoch(net, opt, vx, vs, vy, 1024, False, nrng, a.noise_weight)
        vp = 1 / (1 + np.exp(-vlogit))
        mask = vs < 0.5
        hit, false_alarm = scores(vp[mask], vy[mask])
        # The two targets together: speech found above 0.9, noise kept below it.
        merit = hit - 2 * false_alarm
        print(f"epoch {epoch:3d} {'q' if net.quantise else 'f'} loss {loss:.4f} val {vloss:.4f} "
              f"speech>0.9 {100 * hit:.1f}% noise>0.9 {100 * false_alarm:.2f}% ({time.time() - t0:.0f} s)",
              file=sys.stderr, flush=True)
        if best is None or merit > best:
            best, best_state = merit, {k: v.clone() for k, v in net.state_dict().items()}
    net.load_state_dict(best_state)
    calibrate(net, vx, vs, vy, a.false_alarm_budget)

    table = to_table(net)
    table.tofile(a.table)

    # The C++ network on the same validation clips, against this script's evaluation.
    worst = 0.0
    for path, feat, _ in val[:20]:
        src = path + ".f32"
        out = a.table + ".prob"
        subprocess.run([a.features_tool, "probabilities", "--table", a.table, src, out], check=True)
        cpp = np.fromfile(out, dtype="<f4")
        mine = table_probabilities(table, feat)
        worst = max(worst, float(np.max(np.abs(cpp[:len(mine)] - mine))))
        os.remove(out)
    print(f"largest difference between the C++ network and this script's: {worst:.2e}", file=sys.stderr)
    if worst > 1e-3:
        sys.exit("the C++ network disagrees with the trained table")
    if a.source:
        start = " --init-table START.bin" if a.init_table else ""
        cmd = (f"tools/vad-train/train.py --data TRAIN --validation VALIDATION --features-tool TOOL --table OUT.bin "
               f"--source {SOURCE}{start} --lr {a.lr} "
               f"--seed {a.seed} --epochs {a.epochs} --qat-epochs {a.qat_epochs} --batch {a.batch} "
               f"--noise-weight {a.noise_weight} --false-alarm-budget {a.false_alarm_budget}")
        write_source(a.source, table, a.seed, cmd)


if __name__ == "__main__":
    main()
