# IMU board: the IMU program in mode 2 on a simulated BNO055 and two BMI270 that turn slowly
# about z (the board simulator's imu_motion kind), preloaded with the board simulator.
imu_topic() { echo "/korva/imu/$NS/$1"; }

demo_layout() {
  mkdir -p "$BOARD/usr" "$BOARD/sim/stub"
  ln -s "$ROOT/sim/stubs/bin" "$BOARD/usr/sbin"  # "/usr/sbin/i2cdetect" of the bus scan
  cat >"$BOARD/sim/board.yaml" <<'YAML'
devices:
  - kind: i2c
    path: /dev/i2c-1
    chips:
      - {model: BNO055, address: 0x28}
  - kind: i2c
    path: /dev/i2c-4
    chips:
      - {model: BMI270, address: 0x68}
  - kind: i2c
    path: /dev/i2c-2
    chips:
      - {model: BMI270, address: 0x68}
  - kind: imu_motion
    bno055: /dev/i2c-1@0x28
    bmi270: [/dev/i2c-4@0x68, /dev/i2c-2@0x68]
    turn_rate: 10
    accel_bias: [0.05, -0.03, 0.0]
    scan_answers: /sim/stub
YAML
}

demo_units() {
  unit korva-nuv-imu.service /usr/bin/env LD_PRELOAD="$SIM_BOARD" KORVA_STUB_DIR="$BOARD/sim/stub" \
    KORVA_STUB_SUDO_RUN=1 "$BUILD/bin/korva_nuv_imu"
}

# Set-up takes about 12 s (the program's own waits and the sensors' start), then the start-up
# zeroing about 3 s; /ahrs flows once both are done, and only then do the banner's commands act
# on a ready IMU.
ahrs_flows() {
  local out end=$((SECONDS + 45))
  until [ $SECONDS -ge $end ]; do
    out=$(timeout --foreground 10 "$ROS2" topic echo "$(imu_topic ahrs)" --once 2>&1 || true)
    grep -q "orientation" <<<"$out" && return 0
    sleep 1
  done
  echo "$out" >&2
  return 1
}

demo_ready() {
  ahrs_flows
}

demo_check() {
  ahrs_flows && echo "korva demo --check: first Imu received on $(imu_topic ahrs)"
}

demo_banner() {
  cat <<EOB
  korva_nuv_imu      node /korva_imu_${NS}_nuv_imu, mode 2: BNO055 on /dev/i2c-1, BMI270 on /dev/i2c-4 and /dev/i2c-2
                     (simulated: a turn of 10 degrees/s about z); ready: $(imu_topic ahrs) flows
                     orientation $(imu_topic ahrs), fused $(imu_topic mpu) (sensor_msgs/Imu), transform /tf
                     also $(imu_topic magneticfield), acceleration, velocity, pose, odom, temperature
                     services $(imu_topic setZeroQuaternion), setBias, setZeroPose, saveCalib, saveDump
                     browser WebSocket ws://127.0.0.1:5500 (DeviceImuStatus every 66 ms)
    $ROS2 topic echo $(imu_topic ahrs)
    $ROS2 topic echo /tf
    $ROS2 service call $(imu_topic setZeroQuaternion) std_srvs/srv/Trigger
    echo "/dev/i2c-1 fail" >$BOARD/sim/faults   # the BNO055's bus fails ("slow <ms>" for a slow one); : >$BOARD/sim/faults mends it
EOB
}
